// Trace lines for accepted messages; see trace.h.
#include "cleanup/trace.h"

#include <algorithm>

namespace postern::cleanup {

namespace {

// A host name is at most 255 bytes; a longer HELO argument is no name.
constexpr std::size_t kMaxHelo = 255;
// Keeps a "for" line well below the 998-byte limit of a header line.
constexpr std::size_t kMaxRecipient = 512;

}  // namespace

std::string headerSafe(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (const char c : text.substr(0, max)) {
    const bool printable = c > 0x20 && c < 0x7f;
    const bool breaks = c == '(' || c == ')' || c == ';' || c == '<' || c == '>' || c == '\\';
    out += printable && !breaks ? c : '?';
  }
  return out;
}

std::string TraceProtocol(bool ehlo, bool tls, bool authenticated) {
  if (!ehlo) return "SMTP";
  std::string out = "ESMTP";
  if (tls) out += 'S';
  if (authenticated) out += 'A';
  return out;
}

std::string ReceivedLine(const Trace& trace, std::string_view hostname, std::string_view queueID,
                         const std::vector<std::string>& rcpts, const base::Time& when) {
  std::string out = "Received: from ";
  out += headerSafe(trace.Helo, kMaxHelo);
  out += " ([";
  out += headerSafe(trace.Address, kMaxHelo);
  out += "])\r\n\tby ";
  out += headerSafe(hostname, kMaxHelo);
  out += " with ";
  out += trace.Protocol;
  out += " id ";
  out += queueID;
  if (rcpts.size() == 1) {
    out += "\r\n\tfor <";
    out += headerSafe(rcpts.front(), kMaxRecipient);
    out += '>';
  }
  out += "; ";
  out += base::FormatRFC5322(when);
  out += "\r\n";
  return out;
}

}  // namespace postern::cleanup
