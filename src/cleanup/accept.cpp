// Intake into the queue; see accept.h. Thread-safe: it reads only immutable
// configuration and router, and each call works on its own identifier.
#include "cleanup/accept.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "cleanup/trace.h"
#include "config/config.h"
#include "dkim/metrics.h"
#include "dkim/signer.h"
#include "message/id.h"
#include "message/parse.h"
#include "queue/repository.h"
#include "router/router.h"

namespace postern::cleanup {

namespace {

// trace, when set, names the client for a Received: line on top of the
// stored message.
base::Status enqueue(const queue::Repository& q, const router::Router& rt, bool relayOpen,
                     const std::string& id, const message::Envelope& env, std::string_view raw,
                     const Trace* trace, const std::string& hostname,
                     std::string_view dkimDomain) {
  const message::ParsedMessage headers = message::PickHeaders(raw);
  const base::Time now = base::Time::Now();
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& rcpts = env.RcptTo ? *env.RcptTo : kNone;
  auto plan = rt.BuildPlan(relayOpen, rcpts);
  if (!plan) return std::unexpected(plan.error());
  if (!plan->Actions || plan->Actions->empty()) {
    return base::Fail("no delivery actions for message (misconfigured router or empty RCPT)");
  }
  message::Meta meta;
  meta.QueueID = id;
  meta.CreatedAt = now;
  meta.NextAttempt = now;
  meta.Envelope = env;
  meta.ParsedHeaders = {{"Date", headers.Date},
                        {"From", headers.From},
                        {"Subject", headers.Subject},
                        {"To", headers.To}};
  meta.Attempts = 0;
  meta.Delivery = std::move(*plan);
  meta.DKIMDomain = std::string(dkimDomain);
  std::string traced;
  if (trace != nullptr) {
    traced = ReceivedLine(*trace, hostname, id, rcpts, now);
    traced.append(raw);
    raw = traced;
  }
  // Enqueue flushes both files, renames the raw file and then the metadata
  // into place and flushes the directory: the pair becomes visible only when
  // both are down, and is durable once it returns.
  return q.Enqueue(meta, raw);
}

}  // namespace

base::Result<std::string> Accept(const queue::Repository& q, const router::Router& rt,
                                 const config::Config& cfg, const message::Envelope& env,
                                 std::string_view raw, const AcceptOptions& opts) {
  auto id = message::NewQueueID();
  if (!id) return std::unexpected(id.error());
  // Who vouches for the message is decided here, from the header block as
  // the client sent it, and kept in the record: the copies are signed when
  // they leave. Without keys nothing is read and nothing changes.
  std::string dkimDomain;
  std::optional<base::Error> unsigned_;
  if (opts.Vouched && cfg.HasDKIM()) {
    auto author = dkim::AuthorDomain(raw);
    if (author) {
      dkimDomain = cfg.DKIMSigningDomain(*author);
    } else {
      unsigned_ = author.error();
    }
  }
  if (auto st = enqueue(q, rt, cfg.RelayAllowed || opts.Authenticated, *id, env, raw, opts.Trace,
                        cfg.Hostname, dkimDomain);
      !st) {
    return std::unexpected(st.error());
  }
  if (unsigned_) {
    dkim::Metrics().Unparsable.Add();
    if (opts.Log != nullptr) {
      opts.Log->Warn("dkim_unsigned", {{"queue_id", *id}, {"err", *unsigned_}});
    }
  }
  return std::move(*id);
}

base::Status AcceptAs(const queue::Repository& q, const router::Router& rt,
                      const std::string& id, const message::Envelope& env, std::string_view raw,
                      std::string_view dkimDomain) {
  return enqueue(q, rt, true, id, env, raw, nullptr, std::string(), dkimDomain);
}

}  // namespace postern::cleanup
