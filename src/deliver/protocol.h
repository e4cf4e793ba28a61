// The pure side of the outbound SMTP client: reply-line parsing, reply
// classification, path formatting, dot-stuffing, recipient grouping and MX
// ordering. No I/O here, so every rule is tested without sockets; the
// coroutine in smtp.cpp only reads, writes and keeps the deadline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deliver/resolver.h"
#include "deliver/result.h"

namespace postern::deliver {

// The longest reply line we buffer, CR LF included. The standard allows 512
// bytes; real servers stay far below 4096. A longer line is a read error, so
// a hostile peer cannot make us buffer without bound.
inline constexpr std::size_t kMaxReplyLine = 4096;

// Removes every trailing CR and LF.
std::string_view trimLineEnd(std::string_view line);

// True for the last line of a multi-line reply: shorter than four characters,
// or a space or tab as the fourth. Any other fourth character reads on.
bool isFinalReplyLine(std::string_view line);

// The three-digit code at the start of line, or nullopt.
std::optional<int> parseSMTPCode(std::string_view line);

// True when line carries a code whose hundreds digit is 2.
bool is2xx(std::string_view line);

struct CodeClass {
  bool Permanent = false;  // 500..599
  bool Temporary = false;  // 400..499
};
CodeClass ClassifySMTPCode(int code);

// Permanent with detail ctx for a 5xx line, Temporary with ctx otherwise
// (4xx, odd codes, no code at all).
Result classifyLine(std::string_view line, std::string ctx);

// classifyLine, with line kept as the deciding reply and its status.
Result classifyReply(std::string_view line, std::string ctx);

// The RFC 3463 status of a failing reply: the enhanced code that follows
// the reply code ("550 5.1.1 ..."), when it is of the same class; else
// "5.0.0" for a 5xx reply, "4.0.0" for a 4xx one; empty for anything else.
std::string replyStatus(std::string_view line);

// True when a line of an EHLO reply announces keyword (case-blind), as in
// "250-STARTTLS" or "250 SIZE 1000".
bool ehloLineOffers(std::string_view line, std::string_view keyword);

// "<addr>" from addr: trimmed; empty gives "<>"; already bracketed is kept.
std::string formatSMTPPath(std::string_view addr);

// An extra "." before every CR LF-separated line that begins with ".".
std::string dotStuff(std::string_view raw);

// True when a stuffed body needs CR LF before the "." line.
bool needsFinalCRLF(std::string_view stuffed);

// dotStuff for a message that arrives in pieces: Feed each piece in order,
// then Finish; the bytes appended to out are exactly dotStuff of the whole,
// the CR LF needsFinalCRLF asks for, and the "." line. A CR LF may be split
// between two pieces, and a line's leading "." may open a piece.
class DotStuffer {
 public:
  void Feed(std::string_view piece, std::string& out);
  void Finish(std::string& out);
  // What Finish adds: CR LF when the body so far does not end in one, then
  // ".\r\n".
  std::string_view Tail() const;

 private:
  bool lineStart_ = true;  // the next byte opens a line
  bool lastCR_ = false;    // the last byte fed was a CR
  bool empty_ = true;      // nothing fed yet
};

// The text after the last "@", trimmed and lower-cased; empty when there is
// no "@" or nothing after it.
std::string domainOf(std::string_view addr);

struct DomainGroup {
  std::string Domain;
  std::vector<std::string> Rcpts;  // as written in the envelope, in order
};

// Recipients grouped by domain, groups in order of first appearance;
// recipients without a domain are left out.
std::vector<DomainGroup> groupByDomain(const std::vector<std::string>& rcpts);

struct MXHosts {
  std::vector<std::string> Hosts;  // best first
  bool NullMX = false;             // a "." record was published
};

// Orders records by preference, then host name in byte order, with one
// trailing dot removed. Null records ("." or empty) are never dialled: they
// only set NullMX.
MXHosts orderMXRecords(std::vector<MXRecord> records);

// What the text after "@" names.
struct Destination {
  enum class Kind {
    Name,     // a domain whose exchangers DNS tells
    Literal,  // an address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]"): dial it as it is
    Invalid,  // not a DNS name we can ask about, nor a literal
  };
  Kind kind = Kind::Invalid;
  std::string host;  // the domain, or the literal's address without brackets
};

// Sorts a (lower-cased, trimmed) domain: a literal in brackets must hold an
// IPv4 address or "ipv6:" and an IPv6 address; a name must be ASCII letters,
// digits, "-" and "_" in dot-separated labels of 1 to 63 bytes, at most 253
// bytes in all, one trailing dot allowed. Names in other scripts would need
// IDNA, which we do not do.
Destination parseDestination(std::string_view domain);

// "host:port", or "[host]:port" for an IPv6 literal (a host with ":").
std::string dialAddress(std::string_view host, unsigned port);

// What an exchanger's EHLO reply offers that the client may use.
struct EhloOffer {
  bool Size = false;          // SIZE (RFC 1870)
  bool EightBitMIME = false;  // 8BITMIME (RFC 6152)
  bool AuthPlain = false;     // AUTH PLAIN (RFC 4954, 4616), also the old "AUTH=" form
  bool AuthLogin = false;     // AUTH LOGIN
};

// Notes the keyword of one line of an EHLO reply ("250-SIZE 1000",
// "250 8BITMIME"; case-blind). The first line, the greeting, names a host,
// not an extension: skip it.
void noteEhloLine(std::string_view line, EhloOffer& offer);

// "MAIL FROM:<path>", with " SIZE=<size>" and " BODY=8BITMIME" added where
// declare is set and the exchanger offers them.
std::string mailCommand(std::string_view mailFrom, std::size_t size, const EhloOffer& offer,
                        bool declare);

// Standard base64 with padding, for SASL.
std::string encodeBase64(std::string_view data);

// "AUTH PLAIN <base64 of NUL user NUL password>". Holds the password:
// wipe it once sent.
std::string authPlainCommand(std::string_view user, std::string_view password);

// True when text holds a CR or LF, which would end an SMTP command early.
bool hasLineBreak(std::string_view text);

}  // namespace postern::deliver
