// GET /metrics: the Prometheus text page. The counters are read from the
// packages that keep them (reception, console logins, the queue manager);
// queue sizes are counted from the directories and certificate days from
// the certificate manager in force, on the blocking pool since both touch
// the disk or a lock. A directory that cannot be listed is left out of the page.
#include <chrono>
#include <string>

#include "auth/metrics.h"
#include "base/blocking.h"
#include "base/metrics.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "control/service.h"
#include "controlapi/internal.h"
#include "controlapi/server.h"
#include "dkim/metrics.h"
#include "limits/user_limits.h"
#include "qmgr/metrics.h"
#include "queue/repository.h"
#include "smtpserver/metrics.h"
#include "spamfilter/metrics.h"
#include "web/reply.h"

namespace postern::controlapi {

std::string metricsPage(const queue::Repository* queue, const config::Config* cfg) {
  base::MetricsText out;
  smtpserver::WriteMetrics(out);
  auth::WriteMetrics(out);
  qmgr::WriteMetrics(out);
  // Likewise the spam filter's, only where a filter is configured.
  if (cfg != nullptr && cfg->SpamFilter) spamfilter::WriteMetrics(out);
  if (cfg != nullptr && cfg->Sending) limits::WriteMetrics(out);
  // Signing's families only where signing is configured or has happened:
  // without keys the page stays as it was.
  if ((cfg != nullptr && cfg->HasDKIM()) || dkim::Metrics().Any()) dkim::Metrics().Write(out);
  if (queue != nullptr) {
    out.Family("postern_queue_messages", "Messages in the queue, by state directory.", "gauge");
    const std::pair<const char*, std::string> states[] = {
        {"incoming", queue->IncomingPath()},
        {"active", queue->ActivePath()},
        {"deferred", queue->DeferredPath()},
        {"bounce", queue->BouncePath()},
    };
    for (const auto& [state, dir] : states) {
      if (auto ids = queue->ListComplete(dir)) {
        out.Sample("postern_queue_messages", {{"state", state}},
                   static_cast<uint64_t>(ids->size()));
      }
    }
  }
  if (cfg != nullptr && cfg->CertManager) {
    const certmanager::Snapshot snap = cfg->CertManager->Snapshot();
    // Nothing loaded yet (NotAfter zero): no sample rather than a false zero.
    if (!snap.NotAfter.IsZero()) {
      out.Family("postern_certificate_days_remaining",
                 "Days until the serving certificate expires; negative once it has.", "gauge");
      const double days =
          std::chrono::duration<double>(snap.Remaining).count() / (24.0 * 3600.0);
      out.Sample("postern_certificate_days_remaining", {}, days);
    }
  }
  return out.Take();
}

boost::asio::awaitable<web::Response> Server::handleMetrics(const web::Request& req) const {
  if (req.Method != "GET" && req.Method != "HEAD") {
    co_return web::PlainError(405, "method not allowed");
  }
  std::string body = co_await base::RunBlocking(*pool_, [this] {
    const auto& loaded = ctl_->Loaded();
    const auto cfg = loaded ? loaded->CurrentConfig() : nullptr;
    return metricsPage(ctl_->Queue(), cfg.get());
  });
  web::Response res;
  res.Status = 200;
  res.Header.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.Body = std::move(body);
  co_return res;
}

}  // namespace postern::controlapi
