// The message of the sendmail command; see sendmail_message.h.
#include "server/sendmail_message.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "deliver/protocol.h"
#include "server/sendmail_args.h"

namespace postern::server {

namespace {

// "Name:" with a name of printable characters other than ":".
bool isFieldStart(std::string_view line) {
  // The scan stops at the first colon, and the final test rejects a line with no colon or with
  // nothing before it. A blank in the name fails as well, so "Hello there: x" is taken as body
  // text.
  size_t i = 0;
  while (i < line.size() && line[i] != ':') {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 33 || c > 126) return false;
    ++i;
  }
  return i > 0 && i < line.size();
}

struct Field {
  std::string name;  // lower-cased
  std::string text;  // every line of it, CR LF included
};

// Decides whether a display name can go unquoted. The dot is not in the set, so FromValue puts "J.
// Doe" in quotes.
bool isAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// The length of the UTF-8 sequence that byte c opens (1 for anything else).
size_t sequenceLength(unsigned char c) {
  // Stray continuation bytes (0x80 to 0xBF) count as 1, so a caller stepping by this length still
  // moves forward on malformed text.
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

ReadInput NormalizeInput(std::string_view input, bool dotEnds) {
  ReadInput out;
  out.message.reserve(input.size() + input.size() / 32);
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\n', at);
    const bool last = end == std::string_view::npos;
    // Only a tail without a line feed gets here: "a" and "a\n" both become one line, and empty
    // input stays empty.
    if (last) end = input.size();
    std::string_view line = input.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Compared after the CR is stripped, so a dot line ending in CR LF also stops the reading. The
    // dot itself is not stored.
    if (dotEnds && line == ".") break;
    out.message.append(line);
    out.message += "\r\n";
    at = last ? input.size() : end + 1;
  }
  // Scans the result, not the input, so bytes after a lone dot do not set the flag.
  for (const char c : out.message) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.eightBit = true;
      break;
    }
  }
  return out;
}

std::string FromValue(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  bool ascii = true, plain = true;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (!isAtext(c) && c != ' ') plain = false;
  }
  std::string phrase;
  if (!ascii) {
    // Encoded words of at most 45 bytes each (60 characters of base64),
    // never cutting a character in two.
    for (size_t at = 0; at < name.size();) {
      size_t end = at;
      while (end < name.size()) {
        const size_t len = sequenceLength(static_cast<unsigned char>(name[end]));
        // With two-byte characters 22 fit (44 bytes) and the 23rd, making 46, starts the next
        // word. The end > at test guarantees that each word takes at least one character, so the
        // loop always advances.
        if (end + len - at > 45 && end > at) break;
        end += len;
      }
      // Decoders drop the blank between adjacent encoded words, so it does not show up in the
      // name.
      if (!phrase.empty()) phrase += ' ';
      phrase += "=?UTF-8?B?" + deliver::encodeBase64(name.substr(at, end - at)) + "?=";
      at = end;
    }
  } else if (plain) {
    phrase = std::string(name);
  } else {
    phrase = "\"";
    for (const char c : name) {
      // Quotes and backslashes are escaped, and line ends are dropped because they would break the
      // header line in two.
      if (c == '"' || c == '\\') phrase += '\\';
      if (c != '\r' && c != '\n') phrase += c;
    }
    phrase += '"';
  }
  return phrase + " <" + std::string(address) + ">";
}

// The first loop cuts the header block into fields and leaves at where the body starts. The second
// gathers recipients and rebuilds the header in its original order, and the missing lines are
// added after it.
Prepared PrepareMessage(std::string_view message, const PrepareOptions& opts) {
  Prepared out;
  std::vector<Field> fields;
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find("\r\n", at);
    end = end == std::string_view::npos ? message.size() : end + 2;
    const std::string_view line = message.substr(at, end - at);
    const std::string_view bare = line.substr(0, line.find("\r\n"));
    // The blank line is skipped here because one is always written back before the body. A line
    // that stops the loop by not being a field is not skipped, so it stays in the body.
    if (bare.empty()) {  // the blank line that ends the header block
      at = end;
      break;
    }
    // An indented first line has no field to continue; it fails isFieldStart too, and the whole
    // message becomes body.
    if ((bare[0] == ' ' || bare[0] == '\t') && !fields.empty()) {
      fields.back().text.append(line);
    } else if (isFieldStart(bare)) {
      fields.push_back({base::ToLower(bare.substr(0, bare.find(':'))), std::string(line)});
    } else {
      break;  // the body starts without a blank line
    }
    at = end;
  }
  const std::string_view body = message.substr(at);

  bool hasFrom = false, hasDate = false, hasID = false;
  std::string head;
  for (const auto& f : fields) {
    const bool bcc = f.name == "bcc";
    if (opts.recipientsFromHeaders && (f.name == "to" || f.name == "cc" || bcc)) {
      std::string value = f.text.substr(f.text.find(':') + 1);
      for (char& c : value) {
        // A folded list still holds its line ends, and SplitAddressList copies whatever stands
        // inside quotes, so they are turned into blanks first.
        if (c == '\r' || c == '\n') c = ' ';
      }
      for (auto& address : SplitAddressList(value)) out.recipients.push_back(std::move(address));
    }
    // Blind copies stay blind whether or not -t read them.
    if (bcc) continue;
    hasFrom = hasFrom || f.name == "from";
    hasDate = hasDate || f.name == "date";
    hasID = hasID || f.name == "message-id";
    head += f.text;
  }
  // With an empty sender no From: line is added; an empty date or message ID likewise adds
  // nothing.
  if (!hasFrom && !opts.sender.empty()) {
    head += "From: " + FromValue(opts.fullName, opts.sender) + "\r\n";
  }
  if (!hasDate && !opts.date.empty()) head += "Date: " + opts.date + "\r\n";
  if (!hasID && !opts.messageID.empty()) head += "Message-ID: " + opts.messageID + "\r\n";
  out.message = head;
  // For the input "hello" with no fields this gives the added lines, a blank line, then "hello".
  out.message += "\r\n";
  out.message.append(body);
  return out;
}

}  // namespace postern::server
