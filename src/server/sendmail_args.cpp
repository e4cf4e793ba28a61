// The sendmail command line; see sendmail_args.h. Flags are read the way
// getopt reads them (clustered toggles, a value attached or in the next
// argument), since callers write "-ti", "-oi", "-faddr" and "-f addr" alike.
#include "server/sendmail_args.h"

#include <string>
#include <string_view>
#include <vector>

namespace postern::server {

namespace {

// Only the last path element counts, so "/usr/sbin/sendmail" gives "sendmail"; a name without a
// slash comes back whole.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Letters whose value is attached or, failing that, the next argument.
bool takesValue(char c) {
  // Letters that are merely ignored later, such as N or R, must be listed too. Otherwise the value
  // in their next argument would look like the first recipient and end the flags early.
  switch (c) {
    case 'b': case 'B': case 'C': case 'F': case 'f': case 'h': case 'L': case 'N':
    case 'O': case 'o': case 'p': case 'R': case 'r': case 'V': case 'X':
      return true;
    default:
      return false;
  }
}

// Letters whose value, if any, is attached only ("-q", "-q30m", "-d0.1").
bool takesAttachedValue(char c) { return c == 'q' || c == 'd' || c == 'A' || c == 'M'; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// One pass over the text, with comment, quoted string and domain literal tested before the switch,
// so a comma or colon inside any of them never splits an entry. For "\"Last, First\" <c@z>, b@y"
// the quoted name gathers in plain and c@z in angle; the comma after ">" finishes the first entry,
// the end of the text the second.
std::vector<std::string> SplitAddressList(std::string_view text) {
  std::vector<std::string> out;
  std::string plain;  // the entry outside angle brackets and comments
  std::string angle;  // what stood in <...>
  bool sawAngle = false;
  const auto finish = [&] {
    // Once a "<" was seen the bracketed part wins even when empty, so "<>" yields no entry instead
    // of falling back to the display name.
    std::string address = sawAngle ? trimmed(angle) : trimmed(plain);
    if (!address.empty()) out.push_back(std::move(address));
    plain.clear();
    angle.clear();
    sawAngle = false;
  };
  bool inQuote = false, inAngle = false, inLiteral = false;
  int comment = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& into = inAngle ? angle : plain;
    if (comment > 0) {
      // A backslash hides the next character, so "\)" does not close the comment. Comments nest:
      // "(a (b) c)" takes the depth through 1, 2, 1 and 0.
      if (c == '\\') ++i;
      else if (c == '(') ++comment;
      else if (c == ')') --comment;
      continue;
    }
    if (inQuote) {
      into += c;
      // The escaped pair is copied together, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) into += text[++i];
      else if (c == '"') inQuote = false;
      continue;
    }
    // Without this state the colon in "user@[IPv6:::1]" would reach the group case below and clear
    // what was gathered.
    if (inLiteral) {
      into += c;
      if (c == ']') inLiteral = false;
      continue;
    }
    switch (c) {
      case '"': inQuote = true; into += c; break;
      case '[': inLiteral = true; into += c; break;
      case '(': ++comment; break;
      case '<':
        if (!inAngle) { inAngle = true; sawAngle = true; angle.clear(); }
        break;
      case '>': inAngle = false; break;
      // A group's name ends at its colon; its members follow.
      case ':':
        if (inAngle) angle += c;
        else plain.clear();
        break;
      case ',': case ';':
        // A semicolon closes a group just as a comma closes an entry. In "group: d@x;" the colon
        // drops "group", the semicolon stores d@x, and the last finish() finds nothing to add.
        if (inAngle) angle += c;
        else finish();
        break;
      default:
        // Blanks outside quotes are folding, not part of an address.
        if (!isBlank(c)) into += c;
    }
  }
  finish();
  return out;
}

// The name the binary was started under is tested before its first argument. When the result is
// false, program and skip are left untouched.
bool IsSendmailCommand(std::string_view argv0, const std::vector<std::string>& args,
                       std::string& program, size_t& skip) {
  const std::string_view name = baseName(argv0);
  if (name == "sendmail" || name == "mailq") {
    program = std::string(name);
    skip = 0;
    return true;
  }
  if (!args.empty() && (args[0] == "sendmail" || args[0] == "mailq")) {
    program = args[0];
    skip = 1;
    return true;
  }
  return false;
}

// The first loop reads flags and leaves i at the first operand; the second turns the rest into
// recipients. When a flag is repeated the later value wins. On an error the arguments are only
// partly filled in, so look at error before using args.
SendmailParse ParseSendmailArgs(std::string_view program, const std::vector<std::string>& args) {
  SendmailParse out;
  SendmailArgs& a = out.args;
  // This is only a starting value: a later -b or -q replaces it.
  if (baseName(program) == "mailq") a.mode = SendmailArgs::Mode::ListQueue;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" is too short to be a flag, so it ends the flags and is kept as a recipient.
    if (arg.size() < 2 || arg[0] != '-') break;
    // The server's own spelling of the configuration flag.
    if (arg == "-config" || arg == "--config") {
      if (i + 1 >= args.size()) {
        out.error = "option " + arg + " needs a value";
        return out;
      }
      a.configPath = args[++i];
      continue;
    }
    if (arg.starts_with("-config=") || arg.starts_with("--config=")) {
      a.configPath = arg.substr(arg.find('=') + 1);
      continue;
    }
    if (arg.starts_with("--")) {
      a.ignored.push_back(arg);
      continue;
    }
    for (size_t at = 1; at < arg.size(); ++at) {
      const char c = arg[at];
      if (takesAttachedValue(c)) {
        if (c == 'q') a.mode = SendmailArgs::Mode::Nothing;
        else a.ignored.push_back(arg);
        break;
      }
      if (!takesValue(c)) {
        switch (c) {
          case 't': a.recipientsFromHeaders = true; break;
          case 'i': a.dotEndsMessage = false; break;
          default: a.ignored.push_back(std::string("-") + c);
        }
        continue;
      }
      std::string value;
      // The rest of the cluster is the value if there is any: "-tfroot" sets t, then f with
      // "root". Otherwise the next argument is consumed, even if it is empty or starts with "-".
      if (at + 1 < arg.size()) {
        value = arg.substr(at + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        out.error = std::string("option -") + c + " needs a value";
        return out;
      }
      switch (c) {
        case 'f': case 'r':
          a.sender = trimmed(value);
          // Kept apart from the value because -f with an empty argument leaves sender empty yet
          // still counts as given.
          a.senderGiven = true;
          break;
        case 'F': a.fullName = trimmed(value); break;
        case 'C': a.configPath = value; break;
        case 'o':
          if (value == "i") a.dotEndsMessage = false;
          else a.ignored.push_back("-o" + value);
          break;
        case 'b':
          if (value == "m") {
            a.mode = SendmailArgs::Mode::Deliver;
          } else if (value == "s") {
            a.mode = SendmailArgs::Mode::SMTP;
          } else if (value == "p") {
            a.mode = SendmailArgs::Mode::ListQueue;
          } else if (value == "i") {
            // newaliases: the aliases live in the server's configuration.
            a.mode = SendmailArgs::Mode::Nothing;
          } else {
            // An unknown mode is an error, not an ignored flag, so that "-bd", for example, does
            // not fall through to delivering standard input.
            out.error = "option -b" + value + " is not supported";
            return out;
          }
          break;
        default:
          a.ignored.push_back(std::string("-") + c + " " + value);
      }
      break;  // the value took the rest of the argument
    }
  }
  // One argument can hold several addresses: "a@x,b@y" adds two recipients, and an empty argument
  // adds none.
  for (; i < args.size(); ++i) {
    for (auto& address : SplitAddressList(args[i])) a.recipients.push_back(std::move(address));
  }
  return out;
}

}  // namespace postern::server
