// The intake step of a message received over SMTP; see arrival.h.
#include "cleanup/arrival.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/blocking.h"
#include "base/log.h"
#include "base/logarg.h"
#include "base/time.h"
#include "cleanup/trace.h"
#include "config/config.h"
#include "message/data.h"
#include "message/headeredit.h"
#include "spamfilter/check.h"
#include "spamfilter/metrics.h"

namespace postern::cleanup {

namespace {

// The client's address as a trace line names it: "192.0.2.1", "IPv6:2001:db8::1".
std::string traceAddress(const std::optional<boost::asio::ip::address>& addr) {
  if (!addr) return "unknown";
  return addr->is_v6() ? "IPv6:" + addr->to_string() : addr->to_string();
}

// A client on this machine: what runs here (a web application, a script)
// is the operator's own.
bool onLoopback(const std::optional<boost::asio::ip::address>& addr) {
  return addr && addr->is_loopback();
}

}  // namespace

struct Arrival::Filtered {
  std::string refusal;
  message::HeaderEdit edit;
};

Arrival::Arrival(std::shared_ptr<const config::Config> cfg,
                 std::shared_ptr<const router::Router> rt, const queue::Repository& q,
                 base::Logger& log, base::BlockingPool& pool, SessionFacts facts)
    : cfg_(std::move(cfg)),
      rt_(std::move(rt)),
      log_(log),
      pool_(pool),
      facts_(std::move(facts)),
      intake_(q, *rt_, *cfg_, facts_.Envelope, options()) {
  piece_.reserve(message::DataReader::kPieceSize);
}

AcceptOptions Arrival::options() const {
  AcceptOptions opts;
  opts.Authenticated = !facts_.User.empty();
  opts.Vouched = opts.Authenticated || onLoopback(facts_.Client);
  opts.Log = &log_;
  if (cfg_->TraceHeaders) {
    opts.Trace = Trace{facts_.Helo, traceAddress(facts_.Client),
                       TraceProtocol(facts_.Ehlo, facts_.TLS, opts.Authenticated)};
  }
  return opts;
}

// Closures that own something are named before they are awaited (see
// base/blocking.h).
boost::asio::awaitable<void> Arrival::Write() {
  const auto write = [self = shared_from_this()] { self->intake_.Write(self->piece_); };
  co_await base::RunBlocking(pool_, write);
}

boost::asio::awaitable<void> Arrival::Abandon() {
  if (intake_.QueueID().empty()) co_return;
  const auto abandon = [self = shared_from_this()] { self->intake_.Abandon(); };
  co_await base::RunBlocking(pool_, abandon);
}

bool Arrival::filtered() const {
  const auto& filter = cfg_->SpamFilter;
  return filter && !(filter->SkipAuthenticated && !facts_.User.empty());
}

// The filter reads the finished file, which is neither flushed nor visible
// to the queue: a refused message is removed without ever having been
// queued, so no scan or delivery can meet it. A filter that gives no usable
// answer leaves the message to on_error.
boost::asio::awaitable<Arrival::Filtered> Arrival::askFilter() {
  const config::SpamFilterSettings& settings = *cfg_->SpamFilter;
  spamfilter::Facts facts;
  if (facts_.Client) facts.ClientAddress = facts_.Client->to_string();
  facts.Helo = facts_.Helo;
  facts.MailFrom = facts_.Envelope.MailFrom;
  if (facts_.Envelope.RcptTo) facts.Recipients = *facts_.Envelope.RcptTo;
  facts.QueueID = intake_.QueueID();
  facts.User = facts_.User;
  facts.Hostname = cfg_->Hostname;
  spamfilter::MessageFile file{intake_.RawFd(), intake_.RawBytes(), shared_from_this()};

  const auto started = std::chrono::steady_clock::now();
  auto verdict = co_await spamfilter::Check(settings, facts, std::move(file), pool_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  Filtered out;
  auto& metrics = spamfilter::Metrics();
  const int64_t now = base::Time::Now().unix_seconds;
  metrics.Count(verdict ? std::optional(verdict->Act) : std::nullopt, now);
  if (!verdict) {
    const char* onError = settings.TempfailOnError ? "tempfail" : "accept";
    // A filter that is down fails every message: its reason once a minute is plenty.
    if (metrics.LogThisError(now)) {
      log_.Warn("spam_filter_error",
                {{"queue_id", facts.QueueID}, {"err", verdict.error()}, {"on_error", onError}});
    }
    log_.Info("spam_check", {{"queue_id", facts.QueueID},
                             {"action", "error"},
                             {"on_error", onError},
                             {"ms", static_cast<int64_t>(ms)}});
    if (settings.TempfailOnError) out.refusal = spamfilter::kTryLaterReply;
    co_return out;
  }
  log_.Info("spam_check", {{"queue_id", facts.QueueID},
                           {"action", spamfilter::ActionName(verdict->Act)},
                           {"score", spamfilter::ScoreText(verdict->Score)},
                           {"ms", static_cast<int64_t>(ms)}});
  switch (spamfilter::Decide(verdict->Act)) {
    case spamfilter::Disposition::Refuse:
      out.refusal = spamfilter::RejectReply(*verdict);
      break;
    case spamfilter::Disposition::TryLater:
      out.refusal = spamfilter::kTryLaterReply;
      break;
    case spamfilter::Disposition::Keep:
      out.edit = spamfilter::EditFor(*verdict);
      break;
  }
  co_return out;
}

// The last bytes, then the durable enqueue, in one trip to the pool. With a
// content filter the check comes between the two, and a refused message is
// withdrawn instead.
boost::asio::awaitable<Outcome> Arrival::Accept() {
  const auto self = shared_from_this();
  base::Result<std::string> id;
  if (!filtered()) {
    if (cfg_->SpamFilter) spamfilter::Metrics().Skipped.Add();
    const auto finishAndCommit = [self]() -> base::Result<std::string> {
      if (auto st = self->intake_.Finish(self->piece_); !st) {
        self->intake_.Abandon();
        return std::unexpected(st.error());
      }
      return self->intake_.Commit();
    };
    id = co_await base::RunBlocking(pool_, finishAndCommit);
  } else {
    const auto finish = [self]() -> base::Status {
      auto st = self->intake_.Finish(self->piece_);
      if (!st) self->intake_.Abandon();
      return st;
    };
    auto finished = co_await base::RunBlocking(pool_, finish);
    if (!finished) {
      id = std::unexpected(finished.error());
    } else {
      auto verdict = std::make_shared<Filtered>(co_await askFilter());
      if (!verdict->refusal.empty()) {
        const auto withdraw = [self] { self->intake_.Abandon(); };
        co_await base::RunBlocking(pool_, withdraw);
        co_return Outcome{.What = Outcome::Kind::Refused, .Reply = std::move(verdict->refusal)};
      }
      const auto editAndCommit = [self, verdict]() -> base::Result<std::string> {
        if (auto st = self->intake_.Edit(verdict->edit); !st) return std::unexpected(st.error());
        return self->intake_.Commit();
      };
      id = co_await base::RunBlocking(pool_, editAndCommit);
    }
  }
  if (!id) {
    log_.Error("enqueue_failed", {{"err", id.error()}});
    co_return Outcome{.What = Outcome::Kind::Failed};
  }
  // Everything a search by queue id needs to tell where the message came from.
  const uint64_t rcptCount = facts_.Envelope.RcptTo ? facts_.Envelope.RcptTo->size() : 0;
  if (facts_.User.empty()) {
    log_.Info("message_accepted", {{"queue_id", *id},
                                   {"rcpt_count", rcptCount},
                                   {"remote", facts_.Remote},
                                   {"helo", base::LogArg(facts_.Helo)},
                                   {"sender", base::LogArg(facts_.Envelope.MailFrom)},
                                   {"size", intake_.MessageBytes()}});
  } else {
    log_.Info("message_accepted", {{"queue_id", *id},
                                   {"rcpt_count", rcptCount},
                                   {"remote", facts_.Remote},
                                   {"helo", base::LogArg(facts_.Helo)},
                                   {"sender", base::LogArg(facts_.Envelope.MailFrom)},
                                   {"size", intake_.MessageBytes()},
                                   {"user", facts_.User}});
  }
  co_return Outcome{.What = Outcome::Kind::Queued, .QueueID = std::move(*id)};
}

}  // namespace postern::cleanup
