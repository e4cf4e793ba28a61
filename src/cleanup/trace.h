// The trace line intake puts on top of an accepted message (RFC 5321
// section 4.4): who handed it over, from where, to which host, how, under
// which queue identifier, for whom and when. Pure: text in, text out.
// Client-supplied parts are made safe to stand in a header first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace postern::cleanup {

// What the session knows of the client when the message arrives.
struct Trace {
  std::string Helo;      // the argument of HELO or EHLO
  std::string Address;   // "192.0.2.1" or "IPv6:2001:db8::1"
  std::string Protocol;  // "SMTP", "ESMTP", "ESMTPS", "ESMTPA" or "ESMTPSA"
};

// RFC 3848's protocol names: ESMTP after EHLO, plus S under TLS and A for
// an authenticated client; SMTP after HELO.
std::string TraceProtocol(bool ehlo, bool tls, bool authenticated);

// "Received: from <helo> ([<address>])\r\n\tby <host> with <protocol> id
// <queue id>\r\n\tfor <recipient>; <date>\r\n". The "for" clause only when
// there is exactly one recipient: naming several would show each of them
// the others. Control characters, blanks and the characters that would end
// a clause early are replaced with "?"; an overlong HELO name is cut.
std::string ReceivedLine(const Trace& trace, std::string_view hostname, std::string_view queueID,
                         const std::vector<std::string>& rcpts, const base::Time& when);

// Makes text fit inside one header clause: every byte outside printable
// ASCII, and "(", ")", ";", "<", ">" and "\", becomes "?"; at most max bytes.
std::string headerSafe(std::string_view text, std::size_t max);

}  // namespace postern::cleanup
