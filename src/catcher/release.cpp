// Release through the outbound client, with the release server as its
// smarthost: the same dialogue, TLS rules and login as relay_host.
#include "catcher/release.h"

#include <chrono>
#include <set>

#include "base/quote.h"
#include "deliver/client.h"
#include "message/meta.h"

namespace postern::catcher {

namespace asio = boost::asio;

namespace {

// Sends a caught message on through a relay server built from the configuration. Release first
// sorts the recipients into allowed and refused, then hands the allowed ones to a client made for
// this one call, with the body passed through WithCRLF. The client gives one result for the whole
// message, so the allowed recipients are reported sent or refused together. ReleaseSender is
// called beforehand to choose the envelopeFrom that Release takes.
constexpr std::chrono::seconds kReleaseTimeout{60};

}  // namespace

// The first copy sender without an SRS prefix wins even if a rewritten one came earlier; the first
// rewritten one is the fallback, and the result is empty when no sender is set anywhere.
std::string ReleaseSender(const Entry& e) {
  if (!e.EnvelopeFrom.empty()) return e.EnvelopeFrom;
  std::string rewritten;
  for (const auto& c : e.Copies) {
    if (c.EnvelopeFrom.empty()) continue;
    if (base::HasPrefixFold(c.EnvelopeFrom, "SRS0=") ||
        base::HasPrefixFold(c.EnvelopeFrom, "SRS1=")) {
      if (rewritten.empty()) rewritten = c.EnvelopeFrom;
      continue;
    }
    return c.EnvelopeFrom;
  }
  return rewritten;
}

std::string WithCRLF(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 32);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      out += "\r\n";
      // An existing CR LF is taken as one line end, so a\r\nb\nc\r becomes a\r\nb\r\nc\r\n, not a
      // doubled break.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

asio::awaitable<ReleaseReport> Release(const config::DevRelease& server,
                                       std::shared_ptr<deliver::Resolver> dns,
                                       std::string hostname, std::string envelopeFrom,
                                       std::vector<std::string> recipients, std::string raw) {
  ReleaseReport report;
  std::vector<std::string> allowed;
  std::set<std::string> seen;
  for (auto& r : recipients) {
    // Repeats are dropped by exact text, so each spelling is judged and reported once.
    if (!seen.insert(r).second) continue;
    // Blanks, line breaks and angle brackets would break the SMTP command line that carries the
    // address.
    if (r.empty() || r.find_first_of("<> \t\r\n") != std::string::npos) {
      report.Refused.emplace_back(r, "not an address");
    } else if (!config::ReleaseAllowed(server.Allow, r)) {
      report.Refused.emplace_back(r, std::string(kNotAllowed));
    } else {
      allowed.push_back(r);
    }
  }
  // With nobody left to send to, no connection is made.
  if (allowed.empty()) co_return report;

  auto relay = std::make_shared<deliver::Smarthost>();
  relay->Host = server.Host;
  relay->Port = server.Port;
  relay->TLSRequired = server.TLSRequired;
  relay->TLS = deliver::NewSmarthostTLS(server.TLSVerify);
  relay->VerifyName = server.TLSVerify;
  relay->Username = server.Username;
  relay->Password = server.Password;
  deliver::Client client;
  client.Hostname = std::move(hostname);
  client.Timeout = kReleaseTimeout;
  client.DNS = std::move(dns);
  client.Relay = relay;

  message::Meta meta;
  meta.Envelope.MailFrom = std::move(envelopeFrom);
  meta.Envelope.RcptTo = allowed;
  const std::string body = WithCRLF(raw);
  const deliver::Result sent = co_await client.DeliverMessage(meta, body);
  if (sent.Success) {
    report.Sent = std::move(allowed);
  } else {
    // The release server's word (or why it could not be reached) for each.
    const std::string why = "release server: " + (sent.Reply.empty() ? sent.Detail : sent.Reply);
    for (auto& r : allowed) report.Refused.emplace_back(std::move(r), why);
  }
  co_return report;
}

}  // namespace postern::catcher
