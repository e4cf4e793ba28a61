// The sendmail command: the binary started as sendmail or mailq (a link),
// or as "postern sendmail ..." / "postern mailq ...". It hands a message to
// the running server through its SMTP listener on loopback, so the mail is
// traced, signed and filtered like any other, or relays an SMTP dialogue
// (-bs), or lists the queue (-bp). Blocking and single-threaded: it runs in
// a process of its own, never beside the server's event loop. Every failure
// ends in a sysexits status and a line on standard error; mail the server
// did not take never ends with 0.
#pragma once

#include <optional>

namespace postern::server {

// The command's exit status when argv names it; nullopt otherwise (the
// process is the server).
std::optional<int> RunIfSendmail(int argc, char** argv);

}  // namespace postern::server
