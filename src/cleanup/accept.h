// Intake: turns a received message into a queued one. Accept makes the
// queue identifier, picks the display headers, asks the router for the
// delivery plan and enqueues message and metadata durably into incoming.
// It blocks (fsync): run it on the blocking pool. On success the message
// survives a crash and may be acknowledged; on failure nothing complete is
// left in the queue and the error says why.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "message/meta.h"

namespace postern::base {
class Logger;
}
namespace postern::config {
class Config;
}
namespace postern::queue {
class Repository;
}
namespace postern::router {
class Router;
}

namespace postern::cleanup {

struct Trace;

// What a session adds to a plain acceptance.
struct AcceptOptions {
  // When set, a Received: line naming the client goes on top of the stored
  // message (server.trace_headers).
  const cleanup::Trace* Trace = nullptr;
  // The client logged in: its recipients in other domains are relayed even
  // where relaying is off.
  bool Authenticated = false;
  // The client is one we vouch for (logged in, or on loopback): when the
  // author's (From:) domain has a DKIM key, the copies that leave for other
  // servers are signed with it. Mail from anyone else never is, whatever
  // its From: says.
  bool Vouched = false;
  // Where a vouched-for message whose header block or From: cannot be read
  // is logged ("dkim_unsigned", once, at intake); null: not logged.
  base::Logger* Log = nullptr;
};

// Returns the new queue identifier. Errors: "rand: <cause>", the router's plan
// error, "no delivery actions for message (misconfigured router or empty
// RCPT)", or the repository's enqueue error, each unchanged.
base::Result<std::string> Accept(const queue::Repository& q, const router::Router& rt,
                                 const config::Config& cfg, const message::Envelope& env,
                                 std::string_view raw, const AcceptOptions& opts = {});

// Intake of a message this server writes itself (a delivery notice): the
// same plan and durable enqueue as Accept, under an identifier chosen
// beforehand (so that a retry after a crash writes the same message, never
// a second one) and with relaying open: a notice goes back to its sender
// wherever that is. dkimDomain, when not empty, signs its copies that
// leave. Errors as for Accept.
base::Status AcceptAs(const queue::Repository& q, const router::Router& rt,
                      const std::string& id, const message::Envelope& env, std::string_view raw,
                      std::string_view dkimDomain = {});

}  // namespace postern::cleanup
