// Pure rules of the outbound SMTP client: how reply lines are read and
// judged, how paths and bodies are put on the wire, how recipients are
// grouped and exchangers ordered. Total functions: no I/O, no failure.
#include "deliver/protocol.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "base/base64.h"
#include "base/quote.h"

namespace postern::deliver {

// The result is a view into the caller's bytes, so it must be copied before that buffer changes;
// readReply in lmtp.cpp does so before it erases the line from inbuf.
std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// The length test comes first because it also guards line[3]. A bare "250" therefore ends a reply,
// while "250-SIZE" reads on.
bool isFinalReplyLine(std::string_view line) {
  return line.size() < 4 || line[3] == ' ' || line[3] == '\t';
}

// Only the first three bytes are judged, and no range is enforced: "354 go" gives 354, but "099"
// gives 99 and "2500" gives 250. Callers must check the range they care about.
std::optional<int> parseSMTPCode(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

bool is2xx(std::string_view line) {
  auto code = parseSMTPCode(line);
  return code && *code / 100 == 2;
}

// Both flags stay false outside 400 to 599, so 250 and 354 are neither permanent nor temporary.
CodeClass ClassifySMTPCode(int code) {
  return CodeClass{code >= 500 && code <= 599, code >= 400 && code <= 499};
}

// Success is not recognised here: a 250 line would come out as Temp. Callers test for the code
// they want first, as lmtpRecipientResult does with is2xx.
Result classifyLine(std::string_view line, std::string ctx) {
  auto code = parseSMTPCode(line);
  if (code && ClassifySMTPCode(*code).Permanent) return Result::Perm(std::move(ctx));
  return Result::Temp(std::move(ctx));
}

Result classifyReply(std::string_view line, std::string ctx) {
  Result r = classifyLine(line, std::move(ctx));
  r.Reply = std::string(line);
  r.Status = replyStatus(line);
  return r;
}

namespace {

// One to three digits. The empty check matters because all_of is true for an empty range, which
// would let "5..1" pass.
bool isStatusPart(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The class digit comes from the reply code, and the enhanced code is believed only if it agrees:
// "550 4.7.1 text" gives "5.0.0", not "4.7.1".
std::string replyStatus(std::string_view line) {
  const auto code = parseSMTPCode(line);
  if (!code || *code < 400 || *code > 599) return {};
  const char klass = static_cast<char>('0' + *code / 100);
  // "550 5.1.1 text" or "550-5.1.1 text": the enhanced code is the next word.
  std::string_view rest = line.substr(3);
  if (!rest.empty() && (rest[0] == ' ' || rest[0] == '-')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find(' '));
  const size_t dot1 = rest.find('.');
  // A missing first dot carries npos over to dot2, so the one test on dot2 below covers both.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
  // For "5.1.1", dot1 is 1 and dot2 is 3, leaving "1" and "1" as the parts. Five bytes is the
  // shortest valid form, and dot1 == 1 makes the class a single digit.
  if (dot2 != std::string_view::npos && rest.size() >= 5 && rest[0] == klass && dot1 == 1 &&
      isStatusPart(rest.substr(2, dot2 - 2)) && isStatusPart(rest.substr(dot2 + 1))) {
    return std::string(rest);
  }
  return std::string(1, klass) + ".0.0";
}

bool ehloLineOffers(std::string_view line, std::string_view keyword) {
  if (line.size() < 4 || !is2xx(line)) return false;
  std::string_view rest = base::TrimSpace(line.substr(4));
  // Parameters are cut off before comparing, so "250 SIZE 1000" matches "SIZE" but a longer word
  // such as "SIZEX" does not.
  rest = rest.substr(0, rest.find_first_of(" \t"));
  return base::ToLower(rest) == base::ToLower(keyword);
}

std::string formatSMTPPath(std::string_view addr) {
  addr = base::TrimSpace(addr);
  if (addr.empty()) return "<>";
  if (addr.front() == '<' && addr.back() == '>') return std::string(addr);
  std::string out;
  out.reserve(addr.size() + 2);
  out += '<';
  out += addr;
  out += '>';
  return out;
}

std::string dotStuff(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 64 + 2);
  size_t start = 0;
  while (true) {
    // After a final CR LF, start equals raw.size(), so the bound is checked before the byte is
    // read. ".a\r\n.b" becomes "..a\r\n..b".
    if (start < raw.size() && raw[start] == '.') out += '.';
    size_t crlf = raw.find("\r\n", start);
    if (crlf == std::string_view::npos) {
      out.append(raw.substr(start));
      return out;
    }
    out.append(raw.substr(start, crlf + 2 - start));
    start = crlf + 2;
  }
}

bool needsFinalCRLF(std::string_view stuffed) {
  return stuffed.size() < 2 || stuffed.substr(stuffed.size() - 2) != "\r\n";
}

// Each turn handles the bytes up to and including the next LF, or the rest of the piece. The three
// flags carry the line state into the next call, so one DotStuffer serves exactly one message.
void DotStuffer::Feed(std::string_view piece, std::string& out) {
  std::size_t pos = 0;
  while (pos < piece.size()) {
    if (lineStart_ && piece[pos] == '.') out += '.';
    empty_ = false;
    const std::size_t lf = piece.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? piece.size() : lf + 1;
    // Only CR LF ends a line; its CR may have closed the previous piece.
    lineStart_ = lf != std::string_view::npos && (lf > pos ? piece[lf - 1] == '\r' : lastCR_);
    out.append(piece.substr(pos, end - pos));
    lastCR_ = piece[end - 1] == '\r';
    pos = end;
  }
}

// An empty body needs its own flag, since lineStart_ begins true although no CR LF has been sent.
// Nothing is changed here, so a caller may send the view itself instead of calling Finish, as
// lmtp.cpp does.
std::string_view DotStuffer::Tail() const {
  return empty_ || !lineStart_ ? std::string_view("\r\n.\r\n") : std::string_view(".\r\n");
}

void DotStuffer::Finish(std::string& out) { out.append(Tail()); }

std::string domainOf(std::string_view addr) {
  // The last "@" counts because a quoted local part may hold one itself: "\"a@b\"@example.org"
  // belongs to example.org.
  size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return {};
  return base::ToLower(base::TrimSpace(addr.substr(at + 1)));
}

std::vector<DomainGroup> groupByDomain(const std::vector<std::string>& rcpts) {
  std::vector<DomainGroup> groups;
  for (const auto& rcpt : rcpts) {
    std::string domain = domainOf(rcpt);
    if (domain.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const DomainGroup& g) { return g.Domain == domain; });
    if (it == groups.end()) {
      groups.push_back(DomainGroup{std::move(domain), {rcpt}});
    } else {
      it->Rcpts.push_back(rcpt);
    }
  }
  return groups;
}

MXHosts orderMXRecords(std::vector<MXRecord> records) {
  MXHosts out;
  // Dots go before the sort, so that "mx.example." and "mx.example" compare as the same name and
  // "." turns into the empty string tested below.
  for (auto& r : records) {
    if (!r.Host.empty() && r.Host.back() == '.') r.Host.pop_back();
  }
  std::sort(records.begin(), records.end(), [](const MXRecord& a, const MXRecord& b) {
    if (a.Preference != b.Preference) return a.Preference < b.Preference;
    return a.Host < b.Host;
  });
  for (auto& r : records) {
    // The root name: "this domain accepts no mail" (RFC 7505), not a host.
    if (r.Host.empty()) {
      out.NullMX = true;
      continue;
    }
    out.Hosts.push_back(std::move(r.Host));
  }
  return out;
}

// Brackets select the literal form, and anything else is checked as a name. An Invalid result
// carries an empty host.
Destination parseDestination(std::string_view domain) {
  using Kind = Destination::Kind;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    std::string_view inner = domain.substr(1, domain.size() - 2);
    const bool v6 = inner.size() >= 5 && base::ToLower(inner.substr(0, 5)) == "ipv6:";
    if (v6) inner.remove_prefix(5);
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(inner), ec);
    if (ec || addr.is_v6() != v6) return {Kind::Invalid, {}};
    return {Kind::Literal, addr.to_string()};
  }
  std::string_view name = domain;
  // The trailing dot is dropped only for the checks, so it does not count towards the 253 bytes;
  // the host returned below still has it.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return {Kind::Invalid, {}};
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      // A dot with no label before it means a leading or doubled dot, as in ".org" or "a..b".
      if (label == 0) return {Kind::Invalid, {}};
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return {Kind::Invalid, {}};
  }
  // Catches a name that still ends in a dot after one was removed, such as "a..".
  if (label == 0) return {Kind::Invalid, {}};
  return {Kind::Name, std::string(domain)};
}

std::string dialAddress(std::string_view host, unsigned port) {
  std::string out;
  // Without brackets the port could not be told from the address: "::1" with port 24 becomes
  // "[::1]:24".
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

// Flags are only ever set, never cleared, so offers add up over the lines of a reply. Start with a
// fresh EhloOffer for each EHLO, or offers from an earlier one linger.
void noteEhloLine(std::string_view line, EhloOffer& offer) {
  if (line.size() < 5) return;
  std::string_view rest = line.substr(4);
  const std::size_t end = rest.find_first_of(" =");
  const std::string keyword = base::ToUpper(rest.substr(0, end));
  if (keyword == "SIZE") offer.Size = true;
  if (keyword == "8BITMIME") offer.EightBitMIME = true;
  if (keyword == "AUTH" && end != std::string_view::npos) {
    // "AUTH PLAIN LOGIN", or "AUTH=PLAIN LOGIN" from servers that still
    // speak to clients of the draft.
    std::string_view mechanisms = rest.substr(end + 1);
    // Each turn takes one word. For "PLAIN LOGIN" the first turn sets AuthPlain and the second
    // finds no further space, sets AuthLogin and stops. Unknown mechanisms, and the empty words
    // left by double spaces, match nothing.
    while (!mechanisms.empty()) {
      const std::size_t sp = mechanisms.find(' ');
      const std::string m = base::ToUpper(mechanisms.substr(0, sp));
      if (m == "PLAIN") offer.AuthPlain = true;
      if (m == "LOGIN") offer.AuthLogin = true;
      if (sp == std::string_view::npos) break;
      mechanisms.remove_prefix(sp + 1);
    }
  }
}

std::string encodeBase64(std::string_view data) { return base::EncodeBase64(data); }

std::string authPlainCommand(std::string_view user, std::string_view password) {
  std::string message;
  // Reserving the exact size, two NULs included, keeps the string from reallocating as it grows,
  // which would leave copies of the password in freed memory that the wipe below cannot reach.
  message.reserve(user.size() + password.size() + 2);
  message.push_back('\0');
  message.append(user);
  message.push_back('\0');
  message.append(password);
  std::string out = "AUTH PLAIN " + encodeBase64(message);
  // OPENSSL_cleanse is used because a plain memset just before the string dies may be optimised
  // away.
  OPENSSL_cleanse(message.data(), message.size());
  return out;
}

std::string mailCommand(std::string_view mailFrom, std::size_t size, const EhloOffer& offer,
                        bool declare) {
  std::string out = "MAIL FROM:" + formatSMTPPath(mailFrom);
  if (!declare) return out;
  if (offer.Size) out += " SIZE=" + std::to_string(size);
  // We pass bodies on exactly as received, 8-bit or not; declaring it
  // keeps a peer from judging our mail 7-bit and mangling it.
  if (offer.EightBitMIME) out += " BODY=8BITMIME";
  return out;
}

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace postern::deliver
