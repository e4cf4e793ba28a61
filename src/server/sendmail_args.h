// The command line of the sendmail command, as the programs that call
// /usr/sbin/sendmail write it (cron, PHP's mail(), mailx, Dovecot): the
// mode, envelope sender, full name, recipients and the dot rule, with the
// flags those callers pass and expect ignored. Pure: the caller reads the
// message, talks to the server and picks the exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postern::server {

struct SendmailArgs {
  enum class Mode {
    Deliver,    // the message on standard input (-bm, the default)
    SMTP,       // an SMTP dialogue on standard input and output (-bs)
    ListQueue,  // what waits in the queue (-bp, or called as mailq)
    Nothing,    // a request that needs no work here (-q: the queue always runs)
  };
  Mode mode = Mode::Deliver;
  // -f/-r: the envelope sender as given ("<>" for none); empty: not given.
  std::string sender;
  bool senderGiven = false;
  // -F: the full name for a From: line the message lacks.
  std::string fullName;
  // -t: recipients from To:, Cc: and Bcc: too.
  bool recipientsFromHeaders = false;
  // Without -i/-oi a line holding a lone "." ends the message.
  bool dotEndsMessage = true;
  // -C (also -config): the server's configuration file; empty: the default.
  std::string configPath;
  // The arguments after the flags, each split at commas outside quotes.
  std::vector<std::string> recipients;
  // Flags accepted and ignored, as written, for a verbose run to list.
  std::vector<std::string> ignored;
};

struct SendmailParse {
  SendmailArgs args;
  std::string error;  // one line when the command line cannot be used
};

// program is the name the binary was started under ("sendmail", "mailq");
// args are the arguments after it (after "sendmail" for "postern sendmail").
SendmailParse ParseSendmailArgs(std::string_view program, const std::vector<std::string>& args);

// Which command the process is: true when started under the name sendmail or
// mailq (the last path element of argv[0]), or as "postern sendmail" or
// "postern mailq"; skip is then how many leading arguments name it (0 or 1).
bool IsSendmailCommand(std::string_view argv0, const std::vector<std::string>& args,
                       std::string& program, size_t& skip);

// The addresses of an address list as a header or an argument writes them:
// "A <a@x>, b@y, \"Last, First\" <c@z>, group: d@x;". Display names,
// comments and group names go; an entry without "@" is kept as written (a
// local user name). Empty entries are dropped.
std::vector<std::string> SplitAddressList(std::string_view text);

}  // namespace postern::server
