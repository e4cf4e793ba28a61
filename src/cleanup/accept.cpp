// Intake into the queue; see accept.h. Thread-safe across intakes: each
// reads only immutable configuration and router and works on its own
// identifier.
#include "cleanup/accept.h"

#include <vector>

#include "base/log.h"
#include "base/pieces.h"
#include "base/time.h"
#include "config/config.h"
#include "dkim/metrics.h"
#include "dkim/signer.h"
#include "message/headeredit.h"
#include "message/id.h"
#include "queue/repository.h"
#include "router/router.h"

namespace postern::cleanup {

namespace {

const std::vector<std::string>& recipients(const message::Envelope& env) {
  static const std::vector<std::string> kNone;
  return env.RcptTo ? *env.RcptTo : kNone;
}

// The record of a message accepted now, with its plan; the router's errors
// unchanged.
base::Result<message::Meta> buildMeta(const router::Router& rt, bool relayOpen,
                                      const std::string& id, const message::Envelope& env,
                                      const message::ParsedMessage& headers,
                                      std::string_view dkimDomain) {
  auto plan = rt.BuildPlan(relayOpen, recipients(env));
  if (!plan) return std::unexpected(plan.error());
  if (!plan->Actions || plan->Actions->empty()) {
    return base::Fail("no delivery actions for message (misconfigured router or empty RCPT)");
  }
  const base::Time now = base::Time::Now();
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
  return meta;
}

}  // namespace

Intake::Intake(const queue::Repository& q, const router::Router& rt, const config::Config& cfg,
               message::Envelope env, AcceptOptions opts)
    : q_(q), rt_(rt), cfg_(cfg), env_(std::move(env)), opts_(std::move(opts)) {}

std::string Intake::RawPath() const { return raw_ ? raw_->TempPath() : std::string(); }

int Intake::RawFd() const { return raw_ ? raw_->fd() : -1; }

base::Status Intake::open() {
  if (raw_) return {};
  auto id = message::NewQueueID();
  if (!id) return std::unexpected(id.error());
  auto file = q_.CreateIncomingRaw(*id);
  if (!file) return std::unexpected(file.error());
  id_ = std::move(*id);
  raw_.emplace(std::move(*file));
  if (opts_.Trace) {
    const std::string line =
        ReceivedLine(*opts_.Trace, cfg_.Hostname, id_, recipients(env_), base::Time::Now());
    traceBytes_ = line.size();
    return raw_->Append(line);
  }
  return {};
}

base::Status Intake::append(std::string_view bytes) {
  bytes_ += bytes.size();
  if (failed_) return std::unexpected(*failed_);
  if (!headers_.Done()) headers_.Feed(bytes);
  base::Status st = open();
  if (st) st = raw_->Append(bytes);
  if (!st) {
    // The rest of the message is read and dropped; nothing stays on disk.
    failed_ = st.error();
    raw_.reset();
  }
  return st;
}

void Intake::Write(std::string_view piece) { (void)append(piece); }

base::Status Intake::Finish(std::string_view tail) {
  if (auto st = append(tail); !st) return st;
  finished_ = true;
  headers_.Finish();
  return {};
}

// After an edit of the header block. The bytes are in the page cache still.
base::Status Intake::rescanHeaders() {
  message::HeaderScanner all;
  base::PieceReader pieces(raw_->fd(), raw_->TempPath(), traceBytes_);
  while (!all.Done()) {
    auto piece = pieces.Next();
    if (!piece) {
      failed_ = piece.error();
      raw_.reset();
      return std::unexpected(*failed_);
    }
    if (piece->empty()) break;
    all.Feed(*piece);
  }
  all.Finish();
  headers_ = std::move(all);
  return {};
}

// The header block ends at its first empty line (a bare LF ends a line
// too), or with the message.
base::Result<std::string> Intake::headerBlock() const {
  std::string block;
  base::PieceReader pieces(raw_->fd(), raw_->TempPath(), traceBytes_);
  for (;;) {
    auto piece = pieces.Next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return block;
    const std::size_t from = block.size() > 2 ? block.size() - 2 : 0;
    block.append(*piece);
    for (std::size_t lf = block.find('\n', from); lf != std::string::npos;
         lf = block.find('\n', lf + 1)) {
      const bool blank = lf == 0 || block[lf - 1] == '\n' ||
                         (block[lf - 1] == '\r' && (lf == 1 || block[lf - 2] == '\n'));
      if (blank) {
        block.resize(lf + 1);
        return block;
      }
    }
  }
}

// Who vouches for the message is decided here, from the header block as the
// client sent it, and kept in the record: the copies are signed when they
// leave. Without keys nothing is read and nothing changes.
std::string Intake::dkimDomain() {
  if (!opts_.Vouched || !cfg_.HasDKIM()) return {};
  auto block = headerBlock();
  auto author = block ? dkim::AuthorDomain(*block) : base::Result<std::string>(std::unexpected(block.error()));
  if (!author) {
    unsigned_ = author.error();
    return {};
  }
  return cfg_.DKIMSigningDomain(*author);
}

base::Result<std::string> Intake::Commit() {
  if (failed_) return std::unexpected(*failed_);
  if (!finished_ || !raw_) return base::Fail("intake: commit without a finished message");
  auto meta = buildMeta(rt_, cfg_.RelayAllowed || opts_.Authenticated, id_, env_,
                        headers_.Headers(), dkimDomain());
  if (!meta) {
    raw_.reset();
    return std::unexpected(meta.error());
  }
  // Enqueue flushes both files, renames the raw file and then the metadata
  // into place and flushes the directory: the pair becomes visible only when
  // both are down, and is durable once it returns.
  auto st = q_.Enqueue(*meta, *raw_);
  raw_.reset();
  if (!st) return std::unexpected(st.error());
  if (unsigned_) {
    dkim::Metrics().Unparsable.Add();
    if (opts_.Log != nullptr) {
      opts_.Log->Warn("dkim_unsigned", {{"queue_id", id_}, {"err", *unsigned_}});
    }
  }
  return id_;
}

// The copy costs one more write of the message, paid only when the filter
// changes something; the original stays until the copy is complete.
base::Status Intake::Edit(const message::HeaderEdit& edit) {
  if (failed_) return std::unexpected(*failed_);
  if (!finished_ || !raw_) return base::Fail("intake: edit without a finished message");
  if (edit.Empty()) return {};
  const auto fail = [&](const base::Error& err) -> base::Status {
    failed_ = err;
    raw_.reset();
    return std::unexpected(err);
  };
  // Named like a message's temp file, so a crash leaves debris that the
  // queue's start-up repair removes.
  auto copy = raw_->Sibling(id_ + "-edit.eml");
  if (!copy) return fail(copy.error());
  if (auto st = message::CopyEdited(raw_->fd(), raw_->TempPath(), *copy, edit); !st) {
    return fail(st.error());
  }
  if (auto st = raw_->Replace(*copy); !st) return fail(st.error());
  // The header block now starts at the top: the fields put there and the
  // trace line count with the client's.
  traceBytes_ = 0;
  return rescanHeaders();
}

void Intake::Abandon() { raw_.reset(); }

base::Result<std::string> Accept(const queue::Repository& q, const router::Router& rt,
                                 const config::Config& cfg, const message::Envelope& env,
                                 std::string_view raw, const AcceptOptions& opts) {
  Intake intake(q, rt, cfg, env, opts);
  if (auto st = intake.Finish(raw); !st) return std::unexpected(st.error());
  return intake.Commit();
}

base::Status AcceptAs(const queue::Repository& q, const router::Router& rt,
                      const std::string& id, const message::Envelope& env, std::string_view raw,
                      std::string_view dkimDomain) {
  auto meta = buildMeta(rt, true, id, env, message::PickHeaders(raw), dkimDomain);
  if (!meta) return std::unexpected(meta.error());
  return q.Enqueue(*meta, raw);
}

}  // namespace postern::cleanup
