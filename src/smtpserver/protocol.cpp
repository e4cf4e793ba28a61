// SMTP protocol logic; see protocol.h. Replies carry enhanced status codes
// and their texts are part of the interface clients and tests rely on.
#include "smtpserver/protocol.h"

#include "base/quote.h"
#include "config/config.h"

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
  return {std::string(path), true};
}

std::string recipientDomain(std::string_view addr) {
  addr = base::TrimSpace(addr);
  const std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return {};
  return base::ToLower(addr.substr(at + 1));
}

std::string logArg(std::string_view arg) {
  constexpr std::size_t kMax = 256;
  if (arg.size() <= kMax) return std::string(arg);
  std::string out(arg.substr(0, kMax));
  out += "\u2026";
  return out;
}

Protocol::Protocol(const config::Config& cfg, const RecipientPolicy& policy, bool tlsOffered,
                   bool tlsActive)
    : cfg_(cfg), policy_(policy), tlsOffered_(tlsOffered), tlsActive_(tlsActive) {}

Effect Protocol::Dispatch(const Command& cmd, std::string& out) {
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
  resetTransaction();
  state_ = stateGreeted;
  if (cmd == "EHLO") {
    reply(out, "250-", cfg_.Hostname, " greets ", arg);
    if (tlsOffered_ && !tlsActive_) reply(out, "250-STARTTLS");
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
  PathArg p = parsePathArg(arg, "FROM");
  if (!p.ok) {
    reply(out, "501 5.1.7 Bad mailbox syntax");
    return;
  }
  mailFrom_ = std::move(p.path);
  rcptTo_.clear();
  state_ = stateMail;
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
  const std::string domain = recipientDomain(p.path);
  const bool local = policy_.IsLocalDomain(domain);
  if (!local && !cfg_.RelayAllowed) {
    reply(out, "554 5.7.1 Relay access denied");
    return;
  }
  if (local && !policy_.RecipientKnown(p.path)) {
    reply(out, "550 5.1.1 User unknown");
    return;
  }
  if (rcptTo_.size() >= kMaxRecipients) {
    reply(out, "452 4.5.3 Too many recipients");
    return;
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

void Protocol::DataQueued(std::string_view queueID, std::string& out) {
  reply(out, "250 2.0.0 Queued as ", queueID);
  resetTransaction();
  state_ = stateGreeted;
}

void Protocol::DataRefused(std::string& out) {
  reply(out, "451 4.3.0 Unable to accept message");
  resetTransaction();
  state_ = helo_.empty() ? stateNew : stateGreeted;
}

void Protocol::TLSStarted() {
  tlsActive_ = true;
  helo_.clear();
  resetTransaction();
  state_ = stateNew;
}

void Protocol::resetTransaction() {
  mailFrom_.clear();
  rcptTo_.clear();
  rcptTo_.shrink_to_fit();
}

}  // namespace postern::smtpserver
