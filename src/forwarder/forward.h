// Forwarding and relaying one message to one address: two trace header lines
// go in front ("X-Forwarded-By", "X-Original-Envelope-To"), the envelope
// sender stays the queued one, and the client does the rest. Outcomes are
// Results; a host name or target that would inject header lines is refused,
// and so is a message that has already made kMaxHops hops (a mail loop).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "deliver/body.h"
#include "deliver/result.h"

namespace postern::deliver {
struct Client;
}

namespace postern::forwarder {

// A message carrying this many hop lines (Received and our own trace
// lines) or more is going round in circles: Permanent "mail loop detected
// (N hops)".
inline constexpr int kMaxHops = 50;

// Sends raw (CR LF line ends) to `to` with envelope sender mailFrom, the
// trace lines naming hostname and to put first. signature, when given, is
// the DKIM-Signature fields made for raw: they go on top of everything (the
// trace lines are not among the fields a signature covers, so they do not
// disturb it). All arguments must stay alive until the awaitable completes.
boost::asio::awaitable<deliver::Result> Forward(const deliver::Client& client,
                                                std::string_view hostname,
                                                std::string_view mailFrom, std::string_view to,
                                                std::string_view raw,
                                                std::string_view signature = {});

// The same for a message streamed from body (its Head is where hops are
// counted): trace lines and signature are sent in front of it, the body is
// never copied whole.
boost::asio::awaitable<deliver::Result> Forward(const deliver::Client& client,
                                                std::string_view hostname,
                                                std::string_view mailFrom, std::string_view to,
                                                const deliver::Body& body,
                                                std::string_view signature = {});

// One transaction for several targets at one destination (see
// deliver::Client::DeliverGroup): an outcome per target, in order. The copy
// carries the "X-Forwarded-By" line alone: naming every target in it would
// show each reader who else got it, Bcc recipients included. A target that
// would inject header lines is refused on its own; the hop limit refuses all.
boost::asio::awaitable<std::vector<deliver::Result>> ForwardGroup(
    const deliver::Client& client, std::string_view hostname, std::string_view mailFrom,
    std::string_view domain, const std::vector<std::string>& targets, const deliver::Body& body,
    std::string_view signature = {});

// The two trace lines, each ending in CR LF.
std::string TraceHeaders(std::string_view hostname, std::string_view to);

// The message with "X-Forwarded-By: <hostname>" and
// "X-Original-Envelope-To: <to>" as its first two lines.
std::string prependTraceHeaders(std::string_view raw, std::string_view hostname,
                                std::string_view to);

}  // namespace postern::forwarder
