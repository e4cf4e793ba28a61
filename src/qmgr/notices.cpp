// Delivery notices for bounced messages (with the configuration's
// BounceNotices). Exactly one per bounce, crash or not, by this order:
//   1. choose the notice's queue identifier and write it into the record
//      in active (from here on the bounce is decided and will be finished);
//   2. move the message to bounce;
//   3. queue the notice under that identifier (incoming);
//   4. mark the record in bounce: notice_queued.
// A crash before 2 leaves the record in active, and its next delivery
// finishes the bounce instead. A crash between 2 and 4 leaves an unmarked
// record in bounce: at the next start, before anything is promoted, the
// notice is queued unless it is already in incoming (a crash between 3 and
// 4), and the record is marked. Failures are logged; a notice that could
// not be queued is retried at every scan.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "cleanup/accept.h"
#include "config/config.h"
#include "message/id.h"
#include "notice/dsn.h"
#include "qmgr/manager.h"
#include "qmgr/notice_marks.h"
#include "queue/repository.h"
#include "router/router.h"

namespace postern::qmgr {

bool Manager::prepareNotice(const std::string& id, message::Meta& meta) {
  auto noticeID = message::NewQueueID();
  if (!noticeID) {
    // Without an identifier no notice can be made safe against a crash;
    // the bounce itself must still happen.
    Metrics().NoticesFailed.Add();
    log_.Error("bounce_notice_failed", {{"queue_id", id}, {"err", noticeID.error()}});
    return true;
  }
  meta.NoticeID = *noticeID;
  if (auto st = q_.WriteMeta(q_.ActivePath(), id, meta); !st) {
    // Nothing is decided on disk: the message stays in active as after any
    // failed bounce, and is tried again at the next scan.
    log_.Error("qmgr_bounce_failed", {{"queue_id", id}, {"err", st.error()}});
    return false;
  }
  return true;
}

void Manager::queueNotice(const std::string& id, message::Meta meta) {
  const auto cfg = eng_->ActiveConfig();
  const auto router = eng_->ActiveRouter();
  auto fail = [&](const base::Error& err, bool retry) {
    Metrics().NoticesFailed.Add();
    log_.Error("bounce_notice_failed",
               {{"queue_id", id}, {"notice_id", meta.NoticeID}, {"err", err}});
    if (retry) {
      std::lock_guard lock(mu_);
      owedNotices_.insert(id);
    }
  };
  if (!cfg || !router) return fail(base::Error("no active configuration"), true);

  const std::string sender(base::TrimSpace(meta.Envelope.MailFrom));
  // A sender no route leads to will not get one later either: give up on
  // this notice and say so in the record, so that no restart tries again.
  if (auto plan = router->BuildPlan(true, {sender});
      !plan || !plan->Actions || plan->Actions->empty()) {
    fail(plan ? base::Error("no delivery actions for " + base::Quote(sender)) : plan.error(),
         false);
    meta.NoticeID.clear();
    if (auto st = q_.WriteMeta(q_.BouncePath(), id, meta); !st) {
      log_.Error("qmgr_write_meta", {{"queue_id", id}, {"err", st.error()}});
    }
    return;
  }

  auto raw = q_.ReadRaw(q_.BouncePath(), id);
  if (!raw) return fail(raw.error(), true);
  notice::Report report;
  report.Hostname = cfg->Hostname;
  report.NoticeID = meta.NoticeID;
  report.Sender = sender;
  report.Arrival = meta.CreatedAt;
  report.Now = base::Time::Now();
  report.Reason = meta.LastError;
  report.Recipients = notice::FailedRecipients(meta);
  message::Envelope env;
  env.RcptTo = std::vector<std::string>{sender};
  // The notice comes from this server itself (MAILER-DAEMON@<host name>):
  // signed with the keys of the host name's domain when it has some.
  const std::string dkimDomain = cfg->DKIMSigningDomain(cfg->Hostname, true);
  if (auto st = cleanup::AcceptAs(q_, *router, meta.NoticeID, env, notice::Build(report, *raw),
                                  dkimDomain);
      !st) {
    return fail(st.error(), true);
  }
  Metrics().NoticesQueued.Add();
  log_.Info("bounce_notice_queued", {{"queue_id", id}, {"notice_id", meta.NoticeID}});
  meta.NoticeQueued = true;
  if (auto st = q_.WriteMeta(q_.BouncePath(), id, meta); !st) {
    // The notice is queued; only a restart before this record is written
    // again could queue it a second time, and only if it left incoming.
    log_.Error("qmgr_write_meta", {{"queue_id", id}, {"err", st.error()}});
  }
}

void Manager::sendOwedNotices() {
  const auto cfg = eng_->ActiveConfig();
  if (!cfg || !cfg->BounceNotices) return;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids.assign(owedNotices_.begin(), owedNotices_.end());
    owedNotices_.clear();
  }
  if (!owedSwept_) {
    owedSwept_ = true;
    auto bounced = q_.ListComplete(q_.BouncePath());
    if (!bounced) {
      log_.Warn("qmgr_list_bounce", {{"err", bounced.error()}});
    } else {
      ids.insert(ids.end(), bounced->begin(), bounced->end());
    }
  }
  if (ids.empty()) return;
  // A notice queued just before a crash is still waiting in incoming.
  std::unordered_set<std::string> incoming;
  if (auto listed = q_.ListIncomingReady()) incoming.insert(listed->begin(), listed->end());
  for (const std::string& id : ids) {
    // An operator may be deleting it; ask again at the next scan.
    const queue::Claim claim(q_.Owners(), id);
    if (!claim) {
      std::lock_guard lock(mu_);
      owedNotices_.insert(id);
      continue;
    }
    auto meta = q_.ReadMeta(q_.BouncePath(), id);
    if (!meta || meta->NoticeID.empty() || meta->NoticeQueued) continue;
    if (!incoming.contains(meta->NoticeID)) {
      queueNotice(id, std::move(*meta));
      continue;
    }
    meta->NoticeQueued = true;
    if (auto st = q_.WriteMeta(q_.BouncePath(), id, *meta); !st) {
      log_.Error("qmgr_write_meta", {{"queue_id", id}, {"err", st.error()}});
    }
  }
}

}  // namespace postern::qmgr
