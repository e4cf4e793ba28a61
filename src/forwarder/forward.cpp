// Forwarding one message to one address with two trace lines in front. The
// lines are added every time (also for relaying, also when present already),
// and counted: a message that has gone round too often stops here. A value
// with CR or LF would forge header lines, so it is refused before anything
// is sent.
#include "forwarder/forward.h"

#include "deliver/client.h"
#include "deliver/protocol.h"
#include "message/meta.h"
#include "message/parse.h"

namespace postern::forwarder {

std::string TraceHeaders(std::string_view hostname, std::string_view to) {
  constexpr std::string_view kBy = "X-Forwarded-By: ";
  constexpr std::string_view kTo = "X-Original-Envelope-To: ";
  std::string out;
  out.reserve(kBy.size() + hostname.size() + kTo.size() + to.size() + 4);
  out.append(kBy).append(hostname).append("\r\n");
  out.append(kTo).append(to).append("\r\n");
  return out;
}

std::string prependTraceHeaders(std::string_view raw, std::string_view hostname,
                                std::string_view to) {
  return TraceHeaders(hostname, to).append(raw);
}

boost::asio::awaitable<deliver::Result> Forward(const deliver::Client& client,
                                                std::string_view hostname,
                                                std::string_view mailFrom, std::string_view to,
                                                std::string_view raw, std::string_view signature) {
  const deliver::Body body = deliver::Body::Memory(raw);
  co_return co_await Forward(client, hostname, mailFrom, to, body, signature);
}

boost::asio::awaitable<deliver::Result> Forward(const deliver::Client& client,
                                                std::string_view hostname,
                                                std::string_view mailFrom, std::string_view to,
                                                const deliver::Body& body,
                                                std::string_view signature) {
  if (deliver::hasLineBreak(to)) co_return deliver::Result::Perm("invalid forward target");
  if (deliver::hasLineBreak(hostname)) {
    co_return deliver::Result::Perm("invalid forward host name");
  }
  // An MX that points back at us (or at a peer that points back) would
  // otherwise pass the message round for ever, a trace line longer each time.
  if (const int hops = message::CountHops(body.Head()); hops >= kMaxHops) {
    co_return deliver::Result::Perm("mail loop detected (" + std::to_string(hops) + " hops)");
  }
  const std::string prefix = std::string(signature) + TraceHeaders(hostname, to);
  message::Meta meta;
  meta.Envelope.MailFrom = std::string(mailFrom);
  meta.Envelope.RcptTo = std::vector<std::string>{std::string(to)};
  co_return co_await client.DeliverMessage(meta, prefix, body);
}

}  // namespace postern::forwarder

namespace postern::forwarder {

boost::asio::awaitable<std::vector<deliver::Result>> ForwardGroup(
    const deliver::Client& client, std::string_view hostname, std::string_view mailFrom,
    std::string_view domain, const std::vector<std::string>& targets, const deliver::Body& body,
    std::string_view signature) {
  std::vector<deliver::Result> out(targets.size());
  if (deliver::hasLineBreak(hostname) || deliver::hasLineBreak(mailFrom)) {
    const auto why = deliver::hasLineBreak(hostname) ? "invalid forward host name"
                                                     : "invalid address";
    for (auto& r : out) r = deliver::Result::Perm(why);
    co_return out;
  }
  if (const int hops = message::CountHops(body.Head()); hops >= kMaxHops) {
    for (auto& r : out) {
      r = deliver::Result::Perm("mail loop detected (" + std::to_string(hops) + " hops)");
    }
    co_return out;
  }
  std::vector<std::string> sendable;
  std::vector<size_t> where;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (deliver::hasLineBreak(targets[i])) {
      out[i] = deliver::Result::Perm("invalid forward target");
      continue;
    }
    sendable.push_back(targets[i]);
    where.push_back(i);
  }
  if (sendable.empty()) co_return out;
  constexpr std::string_view kBy = "X-Forwarded-By: ";
  std::string prefix(signature);
  prefix.append(kBy).append(hostname).append("\r\n");
  auto results = co_await client.DeliverGroup(std::string(domain), mailFrom, sendable, prefix, body);
  for (size_t i = 0; i < where.size() && i < results.size(); ++i) {
    out[where[i]] = std::move(results[i]);
  }
  co_return out;
}

}  // namespace postern::forwarder
