// The SMTP server's protocol logic, free of sockets: a command line and the
// conversation state go in, reply lines and an effect for the connection
// (read the message, start TLS, check a login, hang up) come out. Every reply text and
// state transition of a session lives here; the coroutine in session.cpp
// only reads, writes and keeps the deadlines. Not thread-safe (one per session).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/logarg.h"
#include "srs/srs.h"

namespace postern::config {
class Config;
}

namespace postern::smtpserver {

enum smtpState : int {
  stateNew = 0,      // connected, or TLS just started
  stateGreeted = 1,  // after HELO/EHLO, no transaction
  stateMail = 2,     // after MAIL, no recipient yet
  stateRcpt = 3,     // at least one recipient accepted
};

struct Command {
  std::string verb;      // upper-cased
  std::string_view arg;  // trimmed; points into the line
};

// Verb before the first space (upper-cased), argument after it (trimmed).
Command splitCommand(std::string_view line);

struct PathArg {
  std::string path;  // between the angle brackets, case kept
  bool ok = false;
  std::string params{};  // after the ">", trimmed (ESMTP parameters)
};

// Parses "FROM:<path> ..." or "TO:<path> ..." (which = "FROM" or "TO").
PathArg parsePathArg(std::string_view arg, std::string_view which);

// Lower-cased text after the last "@" of the trimmed address; empty if none.
std::string recipientDomain(std::string_view addr);

// The argument as logged: at most 256 bytes, then "…"; the cut intake's
// log lines make too.
inline std::string logArg(std::string_view arg) { return base::LogArg(arg); }

// A verb of SMTP this server knows, offered here or not. Any other line is
// logged by its length only: after a refused AUTH the client's next lines
// are its credentials in base64.
bool KnownVerb(std::string_view verb);

// What the session must ask about recipients; the router answers in
// production, tests fake it.
class RecipientPolicy {
 public:
  virtual ~RecipientPolicy() = default;
  virtual bool IsLocalDomain(std::string_view domain) const = 0;
  virtual bool RecipientKnown(std::string_view addr) const = 0;
  // sender is the authenticated mailbox itself or an alias that delivers
  // to it; only asked in sessions that authenticated.
  virtual bool SenderOwnedBy(std::string_view /*sender*/, std::string_view /*mailbox*/) const {
    return false;
  }
  // What an SRS0 recipient on the SRS domain stands for (srs): a bounce to
  // a copy we forwarded, for the original sender; NotSRS without srs or
  // for any other address.
  virtual srs::Reversed ReverseSRS(std::string_view /*addr*/) const { return {}; }
  // The reply that refuses the authenticated mailbox's MAIL (mail) or next
  // RCPT (accepted: the transaction's recipients so far) for its sending
  // limits or a suspension; empty lets it through.
  virtual std::string_view SendingRefusal(std::string_view /*mailbox*/, bool /*mail*/,
                                          std::size_t /*accepted*/) const {
    return {};
  }
};

// What the connection must do after a command's replies have been written.
enum class Effect {
  None,
  Quit,      // close the connection
  ReadData,  // read the message (the 354 reply is in the output)
  StartTLS,  // run the TLS handshake (the 220 reply is in the output)
  // Check the credentials of pendingAuth() off the network thread, then
  // call AuthChecked (or AuthRefused when the client is barred, or
  // AuthUnavailable when nothing could be checked now).
  CheckAuth,
  Close,  // we end the session: close after the reply has been read
};

// Recipients per transaction; a bound on what one connection can make us hold.
inline constexpr std::size_t kMaxRecipients = 1000;

// NOOP, RSET, HELP and VRFY, a repeated HELO or EHLO and empty lines a
// session may send without starting a transaction; the next one ends the
// session, so idle clients cannot hold sessions for ever with a command
// every few minutes.
inline constexpr std::size_t kMaxCommandsWithoutMail = 100;

// Commands refused (a 4xx or 5xx reply) since the session began or last
// had a message accepted: past the soft limit each refusal is written
// after a pause, and once the hard limit is reached the next command ends
// the session, so recipients cannot be probed at network speed. A session
// that follows the dialogue makes none.
inline constexpr std::size_t kSoftErrorLimit = 10;
inline constexpr std::size_t kHardErrorLimit = 20;

// Longest reverse or forward path, angle brackets included (RFC 5321).
inline constexpr std::size_t kMaxPathOctets = 256;

class Protocol {
 public:
  // cfg and policy must outlive the protocol. tlsOffered: the connection has
  // TLS settings; tlsActive: TLS is already in force (implicit-TLS listener).
  // submission: the submission or implicit-TLS listener, where
  // cfg.SubmissionAuth offers AUTH under TLS and requires it before MAIL.
  Protocol(const config::Config& cfg, const RecipientPolicy& policy, bool tlsOffered,
           bool tlsActive, bool submission = false);

  // Handles one command; appends its reply lines, each ending in CR LF, to out.
  Effect Dispatch(const Command& cmd, std::string& out);
  // An empty command line: no reply, but it counts like a NOOP.
  Effect EmptyLine(std::string& out);
  // The reply of the last Dispatch is a refusal past kSoftErrorLimit: the
  // connection writes it only after the error pause.
  bool ErrorPause() const { return errorPause_; }

  void handleHelo(std::string_view cmd, std::string_view arg, std::string& out);
  void handleMail(std::string_view arg, std::string& out);
  void handleRcpt(std::string_view arg, std::string& out);
  Effect handleData(std::string& out);
  void handleRset(std::string& out);
  Effect handleStartTLS(std::string& out);
  Effect handleAuth(std::string_view arg, std::string& out);

  // A SASL exchange is under way: the next line is its response, not a
  // command (and must not be logged: it carries the password).
  bool AwaitingSASL() const { return sasl_ != Sasl::None; }
  Effect SASLResponse(std::string_view line, std::string& out);
  // The credentials CheckAuth asks about, as the client sent them.
  struct Credentials {
    std::string user;
    std::string password;
  };
  const Credentials& pendingAuth() const { return pending_; }
  // The outcome of the check: mailbox is the normalised address that
  // authenticated, empty when the credentials were wrong.
  void AuthChecked(std::string_view mailbox, std::string& out);
  // The client has failed too often to be checked at all now.
  void AuthRefused(std::string& out);
  // The credentials could not be checked now (too many logins at once).
  void AuthUnavailable(std::string& out);

  // The message was queued under queueID, or intake refused it.
  void DataQueued(std::string_view queueID, std::string& out);
  void DataRefused(std::string& out);
  // The content filter refused the message: line (without CR LF) is the reply.
  void DataFiltered(std::string_view line, std::string& out);
  // The message passed the size limit and was read to its end, not kept
  // (SMTP extensions only: without them such a session ends).
  void DataTooBig(std::string& out);
  // The TLS handshake succeeded: the client must greet again.
  void TLSStarted();

  smtpState state() const { return state_; }
  const std::string& helo() const { return helo_; }
  bool tlsActive() const { return tlsActive_; }
  const std::string& mailFrom() const { return mailFrom_; }
  const std::vector<std::string>& rcptTo() const { return rcptTo_; }
  // The mailbox this session authenticated as; empty when none.
  const std::string& authUser() const { return authUser_; }
  bool greetedWithEHLO() const { return ehlo_; }
  // AUTH is announced and accepted in the session's present state.
  bool authOffered() const;

 private:
  enum class Sasl { None, PlainResponse, LoginUser, LoginPassword };

  Effect dispatch(const Command& cmd, std::string& out);
  void resetTransaction();
  // Clears pending credentials (the password is wiped, not just freed).
  void clearPending();
  Effect plainMessage(std::string_view decoded, std::string& out);

  const config::Config& cfg_;
  const RecipientPolicy& policy_;
  const bool tlsOffered_;
  bool tlsActive_;
  const bool submission_;
  smtpState state_ = stateNew;
  std::string helo_;
  bool ehlo_ = false;
  Sasl sasl_ = Sasl::None;
  Credentials pending_;
  std::string authUser_;
  // NOOP, RSET, HELP and VRFY since the session began or MAIL last started
  // a transaction.
  std::size_t commandsWithoutMail_ = 0;
  std::size_t errors_ = 0;  // refusals since the start or the last accepted message
  bool errorPause_ = false;
  std::string mailFrom_;
  std::vector<std::string> rcptTo_;
};

}  // namespace postern::smtpserver
