// The refusals among the replies we write: every 4xx or 5xx reply is logged
// as "smtp_reply_refused" with the client, the command it answered, its
// code and enhanced code, so the log tells why a client was turned away
// without a packet capture. The parsing is pure; logging cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postern::base {
class Logger;
}

namespace postern::smtpserver {

struct Refusal {
  int code = 0;               // 400..599
  std::string enhancedCode;   // "5.7.1"; empty when the reply carries none
  std::string text;           // the reply's last line, without CR LF
};

// The 4xx and 5xx replies in out (reply lines ending in CR LF); a
// multi-line reply counts once, by its final line.
std::vector<Refusal> refusedReplies(std::string_view out);

// Logs each refusal in out. cmd is the verb it answered; empty when it
// answered no command (a connection turned away, a line too long to read).
void LogRefusals(base::Logger& log, std::string_view remote, std::string_view cmd,
                 std::string_view out);

}  // namespace postern::smtpserver
