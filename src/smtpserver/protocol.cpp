// SMTP protocol logic; see protocol.h. Replies carry enhanced status codes
// and their texts are part of the interface clients and tests rely on.
#include "smtpserver/protocol.h"

#include <openssl/crypto.h>

#include <optional>
#include <string>

#include "base/quote.h"
#include "config/config.h"
#include "smtpserver/params.h"
#include "smtpserver/sasl.h"

namespace postern::smtpserver {

namespace {

constexpr std::string_view kBadSequence = "503 5.5.1 Bad sequence of commands\r\n";
constexpr std::string_view kOK = "250 2.0.0 OK\r\n";

void reply(std::string& out, std::string_view a, std::string_view b = {},
           std::string_view c = {}, std::string_view d = {}) {
  out.append(a).append(b).append(c).append(d).append("\r\n");
}

}  // namespace

Command splitCommand(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {base::ToUpper(line), {}};
  return {base::ToUpper(line.substr(0, sp)), base::TrimSpace(line.substr(sp + 1))};
}

PathArg parsePathArg(std::string_view arg, std::string_view which) {
  arg = base::TrimSpace(arg);
  if (!base::HasPrefixFold(arg, which) || arg.size() <= which.size() ||
      arg[which.size()] != ':') {
    return {};
  }
  arg = base::TrimSpace(arg.substr(which.size() + 1));
  if (arg.empty() || arg.front() != '<') return {};
  const std::size_t close = arg.find('>');
  if (close == std::string_view::npos) return {};
  std::string_view path = arg.substr(1, close - 1);
  if (which == "TO" && path.empty()) return {};
  return {std::string(path), true, std::string(base::TrimSpace(arg.substr(close + 1)))};
}

std::string recipientDomain(std::string_view addr) {
  addr = base::TrimSpace(addr);
  const std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return {};
  return base::ToLower(addr.substr(at + 1));
}

bool KnownVerb(std::string_view verb) {
  static constexpr std::string_view kVerbs[] = {
      "HELO", "EHLO", "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT",
      "STARTTLS", "AUTH", "HELP", "VRFY", "EXPN", "ETRN", "BDAT", "TURN",
  };
  for (const std::string_view v : kVerbs) {
    if (v == verb) return true;
  }
  return false;
}

Protocol::Protocol(const config::Config& cfg, const RecipientPolicy& policy, bool tlsOffered,
                   bool tlsActive, bool submission)
    : cfg_(cfg),
      policy_(policy),
      tlsOffered_(tlsOffered),
      tlsActive_(tlsActive),
      submission_(submission) {}

// Passwords travel only under TLS, and never to port 25, where any MTA
// may connect and nobody should be sending a password.
bool Protocol::authOffered() const {
  return cfg_.SubmissionAuth && submission_ && tlsActive_;
}

Effect Protocol::Dispatch(const Command& cmd, std::string& out) {
  errorPause_ = false;
  if (errors_ >= kHardErrorLimit) {
    reply(out, "421 4.7.0 Too many errors");
    return Effect::Close;
  }
  const std::string& v = cmd.verb;
  // A greeting once more changes nothing a transaction needs.
  const bool idle = v == "NOOP" || v == "RSET" || v == "HELP" || v == "VRFY" ||
                    ((v == "HELO" || v == "EHLO") && state_ != stateNew);
  if (idle && ++commandsWithoutMail_ > kMaxCommandsWithoutMail) {
    reply(out, "421 4.7.0 Too many commands without mail");
    return Effect::Close;
  }
  const std::size_t from = out.size();
  const Effect effect = dispatch(cmd, out);
  // Every line of a reply carries its code: the first tells.
  if (out.size() > from && (out[from] == '4' || out[from] == '5')) {
    ++errors_;
    errorPause_ = errors_ > kSoftErrorLimit;
  }
  return effect;
}

Effect Protocol::EmptyLine(std::string& out) {
  errorPause_ = false;
  if (++commandsWithoutMail_ > kMaxCommandsWithoutMail) {
    reply(out, "421 4.7.0 Too many commands without mail");
    return Effect::Close;
  }
  return Effect::None;
}

Effect Protocol::dispatch(const Command& cmd, std::string& out) {
  const std::string& v = cmd.verb;
  if (v == "HELO" || v == "EHLO") {
    handleHelo(v, cmd.arg, out);
  } else if (v == "MAIL") {
    handleMail(cmd.arg, out);
  } else if (v == "RCPT") {
    handleRcpt(cmd.arg, out);
  } else if (v == "DATA") {
    return handleData(out);
  } else if (v == "RSET") {
    handleRset(out);
  } else if (v == "NOOP") {
    out.append(kOK);
  } else if (v == "QUIT") {
    reply(out, "221 2.0.0 Bye");
    return Effect::Quit;
  } else if (v == "STARTTLS") {
    return handleStartTLS(out);
  } else if (v == "AUTH" && cfg_.SubmissionAuth && submission_) {
    return handleAuth(cmd.arg, out);
  } else {
    reply(out, "502 5.5.1 Command not recognized");
  }
  return Effect::None;
}

void Protocol::handleHelo(std::string_view cmd, std::string_view arg, std::string& out) {
  if (arg.empty()) {
    reply(out, "501 5.5.4 Syntax: EHLO hostname");
    return;
  }
  helo_.assign(arg);
  ehlo_ = cmd == "EHLO";
  resetTransaction();
  state_ = stateGreeted;
  if (cmd == "EHLO") {
    reply(out, "250-", cfg_.Hostname, " greets ", arg);
    if (cfg_.SMTPExtensions) {
      reply(out, "250-8BITMIME");
      reply(out, "250-PIPELINING");
      reply(out, "250-ENHANCEDSTATUSCODES");
    }
    if (tlsOffered_ && !tlsActive_) reply(out, "250-STARTTLS");
    if (authOffered()) reply(out, "250-AUTH PLAIN LOGIN");
    reply(out, "250 SIZE ", std::to_string(cfg_.MaxMessageBytes));
  } else {
    reply(out, "250 ", cfg_.Hostname, " greets ", arg);
  }
}

void Protocol::handleMail(std::string_view arg, std::string& out) {
  if (state_ == stateNew) {
    out.append(kBadSequence);
    return;
  }
  if (cfg_.SubmissionAuth && submission_ && authUser_.empty()) {
    reply(out, "530 5.7.0 Authentication required");
    return;
  }
  PathArg p = parsePathArg(arg, "FROM");
  if (!p.ok) {
    reply(out, "501 5.1.7 Bad mailbox syntax");
    return;
  }
  if (p.path.size() + 2 > kMaxPathOctets) {
    reply(out, "501 5.5.2 Path too long");
    return;
  }
  if (cfg_.SMTPExtensions) {
    switch (checkMailParams(p.params, cfg_.MaxMessageBytes, authOffered())) {
      case ParamVerdict::Ok:
        break;
      case ParamVerdict::Unsupported:
        reply(out, "555 5.5.4 Unsupported parameter");
        return;
      case ParamVerdict::TooBig:
        reply(out, "552 5.3.4 Message size exceeds fixed maximum message size");
        return;
      case ParamVerdict::Syntax:
        reply(out, "501 5.5.4 Syntax error in parameters");
        return;
    }
  }
  // A login vouches for one mailbox and the aliases that reach it, not for
  // whatever address the client puts in MAIL.
  if (!authUser_.empty() && !policy_.SenderOwnedBy(p.path, authUser_)) {
    reply(out, "553 5.7.1 Sender address not owned by you");
    return;
  }
  if (!authUser_.empty()) {
    if (const auto refusal = policy_.SendingRefusal(authUser_, true, 0); !refusal.empty()) {
      reply(out, refusal);
      return;
    }
  }
  mailFrom_ = std::move(p.path);
  rcptTo_.clear();
  state_ = stateMail;
  commandsWithoutMail_ = 0;
  reply(out, "250 2.1.0 OK");
}

void Protocol::handleRcpt(std::string_view arg, std::string& out) {
  if (state_ == stateNew || state_ == stateGreeted) {
    out.append(kBadSequence);
    return;
  }
  PathArg p = parsePathArg(arg, "TO");
  if (!p.ok) {
    reply(out, "501 5.1.3 Bad recipient address syntax");
    return;
  }
  // Nothing longer is an address, and a thousand of them are held per transaction.
  if (p.path.size() + 2 > kMaxPathOctets) {
    reply(out, "501 5.5.2 Path too long");
    return;
  }
  if (cfg_.SMTPExtensions) {
    if (const ParamVerdict v = checkRcptParams(p.params); v != ParamVerdict::Ok) {
      reply(out, v == ParamVerdict::Syntax ? "501 5.5.4 Syntax error in parameters"
                                           : "555 5.5.4 Unsupported parameter");
      return;
    }
  }
  // A bounce to an SRS0 address we made goes back to the original sender,
  // whatever relaying allows; one we did not make, or made too long ago,
  // has nowhere to go.
  const srs::Reversed bounce = policy_.ReverseSRS(p.path);
  switch (bounce.verdict) {
    case srs::Verdict::Forged:
      reply(out, "550 5.1.1 Invalid SRS address");
      return;
    case srs::Verdict::Expired:
      reply(out, "550 5.1.1 Expired SRS address");
      return;
    case srs::Verdict::Valid:
      if (policy_.IsLocalDomain(recipientDomain(bounce.address)) &&
          !policy_.RecipientKnown(bounce.address)) {
        reply(out, "550 5.1.1 User unknown");
        return;
      }
      p.path = bounce.address;
      break;
    case srs::Verdict::NotSRS:
      break;
  }
  // A reversed bounce goes to the original sender, a mailbox here or an
  // address elsewhere, whatever relaying allows; the rest as always.
  if (bounce.verdict != srs::Verdict::Valid) {
    const bool local = policy_.IsLocalDomain(recipientDomain(p.path));
    // An authenticated mailbox sends to anyone: that is what submission is for.
    if (!local && !cfg_.RelayAllowed && authUser_.empty()) {
      reply(out, "554 5.7.1 Relay access denied");
      return;
    }
    if (local && !policy_.RecipientKnown(p.path)) {
      reply(out, "550 5.1.1 User unknown");
      return;
    }
  }
  if (rcptTo_.size() >= kMaxRecipients) {
    reply(out, "452 4.5.3 Too many recipients");
    return;
  }
  if (!authUser_.empty()) {
    const auto refusal = policy_.SendingRefusal(authUser_, false, rcptTo_.size());
    if (!refusal.empty()) {
      reply(out, refusal);
      return;
    }
  }
  rcptTo_.push_back(std::move(p.path));
  state_ = stateRcpt;
  reply(out, "250 2.1.5 OK");
}

Effect Protocol::handleData(std::string& out) {
  if (state_ != stateRcpt) {
    out.append(kBadSequence);
    return Effect::None;
  }
  reply(out, "354 Go ahead, end data with <CR><LF>.<CR><LF>");
  return Effect::ReadData;
}

void Protocol::handleRset(std::string& out) {
  resetTransaction();
  state_ = helo_.empty() ? stateNew : stateGreeted;
  out.append(kOK);
}

Effect Protocol::handleStartTLS(std::string& out) {
  if (!tlsOffered_ || tlsActive_) {
    reply(out, "502 5.5.1 STARTTLS not available");
    return Effect::None;
  }
  if (state_ == stateMail || state_ == stateRcpt) {
    out.append(kBadSequence);
    return Effect::None;
  }
  reply(out, "220 2.0.0 Ready to start TLS");
  return Effect::StartTLS;
}

Effect Protocol::handleAuth(std::string_view arg, std::string& out) {
  if (!tlsActive_) {
    reply(out, "530 5.7.0 Must issue a STARTTLS command first");
    return Effect::None;
  }
  if (state_ != stateGreeted) {
    out.append(kBadSequence);
    return Effect::None;
  }
  if (!authUser_.empty()) {
    reply(out, "503 5.5.1 Already authenticated");
    return Effect::None;
  }
  const std::size_t sp = arg.find(' ');
  const std::string mechanism = base::ToUpper(arg.substr(0, sp));
  const std::string_view initial =
      sp == std::string_view::npos ? std::string_view() : base::TrimSpace(arg.substr(sp + 1));
  if (mechanism.empty()) {
    reply(out, "501 5.5.4 Syntax: AUTH mechanism");
    return Effect::None;
  }
  if (mechanism != "PLAIN" && mechanism != "LOGIN") {
    reply(out, "504 5.5.4 Unrecognized authentication type");
    return Effect::None;
  }
  if (initial.empty()) {
    if (mechanism == "PLAIN") {
      sasl_ = Sasl::PlainResponse;
      reply(out, "334 ");
    } else {
      sasl_ = Sasl::LoginUser;
      reply(out, "334 ", kLoginUserChallenge);
    }
    return Effect::None;
  }
  // An initial response stands for the first answer.
  sasl_ = mechanism == "PLAIN" ? Sasl::PlainResponse : Sasl::LoginUser;
  return SASLResponse(initial, out);
}

Effect Protocol::SASLResponse(std::string_view line, std::string& out) {
  const Sasl step = sasl_;
  sasl_ = Sasl::None;
  if (line == "*") {
    clearPending();
    reply(out, "501 5.7.0 Authentication cancelled");
    return Effect::None;
  }
  std::optional<std::string> decoded = decodeBase64(line);
  if (!decoded) {
    clearPending();
    reply(out, "501 5.5.2 Cannot decode response");
    return Effect::None;
  }
  Effect effect = Effect::None;
  switch (step) {
    case Sasl::None:
      break;
    case Sasl::PlainResponse:
      effect = plainMessage(*decoded, out);
      break;
    case Sasl::LoginUser:
      pending_.user = std::move(*decoded);
      sasl_ = Sasl::LoginPassword;
      reply(out, "334 ", kLoginPasswordChallenge);
      break;
    case Sasl::LoginPassword:
      pending_.password = std::move(*decoded);
      effect = pending_.user.empty() || pending_.password.empty() ? Effect::None
                                                                  : Effect::CheckAuth;
      if (effect == Effect::None) AuthChecked({}, out);
      break;
  }
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return effect;
}

Effect Protocol::plainMessage(std::string_view decoded, std::string& out) {
  std::optional<PlainCredentials> c = parsePlain(decoded);
  // Acting for someone else (an authorisation identity of its own) is
  // nothing a mailbox may do here.
  if (!c || (!c->authzid.empty() && c->authzid != c->authcid)) {
    if (c) OPENSSL_cleanse(c->password.data(), c->password.size());
    AuthChecked({}, out);
    return Effect::None;
  }
  pending_.user = std::move(c->authcid);
  pending_.password = std::move(c->password);
  return Effect::CheckAuth;
}

void Protocol::AuthChecked(std::string_view mailbox, std::string& out) {
  clearPending();
  if (mailbox.empty()) {
    reply(out, "535 5.7.8 Authentication credentials invalid");
    return;
  }
  authUser_.assign(mailbox);
  reply(out, "235 2.7.0 Authentication successful");
}

void Protocol::AuthRefused(std::string& out) {
  clearPending();
  reply(out, "454 4.7.0 Too many failed authentications, try again later");
}

void Protocol::AuthUnavailable(std::string& out) {
  clearPending();
  reply(out, "454 4.7.0 Temporary authentication failure");
}

void Protocol::clearPending() {
  OPENSSL_cleanse(pending_.password.data(), pending_.password.size());
  pending_.password.clear();
  pending_.user.clear();
}

void Protocol::DataQueued(std::string_view queueID, std::string& out) {
  reply(out, "250 2.0.0 Queued as ", queueID);
  errors_ = 0;  // a client that delivers is not probing
  resetTransaction();
  state_ = stateGreeted;
}

void Protocol::DataRefused(std::string& out) {
  reply(out, "451 4.3.0 Unable to accept message");
  resetTransaction();
  state_ = helo_.empty() ? stateNew : stateGreeted;
}

void Protocol::DataFiltered(std::string_view line, std::string& out) {
  reply(out, line);
  resetTransaction();
  state_ = helo_.empty() ? stateNew : stateGreeted;
}

void Protocol::DataTooBig(std::string& out) {
  reply(out, "552 5.3.4 Message size exceeds fixed maximum message size");
  resetTransaction();
  state_ = helo_.empty() ? stateNew : stateGreeted;
}

void Protocol::TLSStarted() {
  tlsActive_ = true;
  helo_.clear();
  ehlo_ = false;
  authUser_.clear();
  resetTransaction();
  state_ = stateNew;
}

void Protocol::resetTransaction() {
  mailFrom_.clear();
  rcptTo_.clear();
  rcptTo_.shrink_to_fit();
}

}  // namespace postern::smtpserver
