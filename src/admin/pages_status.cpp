// The read-mostly pages: certificate status with its reload button, the DNS
// checklist and the YAML view. The certificate reload runs on the blocking
// pool with a context that is cancelled after 30 s.
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/console.h"
#include "admin/views.h"
#include "base/blocking.h"
#include "base/context.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "control/dns_check.h"
#include "control/dns_hints.h"
#include "control/service.h"
#include "engine/manager.h"
#include "web/form.h"
#include "web/reply.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

// The certificate reload on the pool, with its own context that is
// cancelled after 30 s.
asio::awaitable<base::Status> reloadWithin30s(std::shared_ptr<certmanager::Manager> cm,
                                              base::BlockingPool& pool) {
  const auto ex = co_await asio::this_coro::executor;
  auto limit = std::make_shared<base::Context>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(30));
  timer->async_wait([limit](const boost::system::error_code& ec) {
    if (!ec) limit->Cancel();
  });
  auto reload = [cm = std::move(cm), limit] { return cm->Reload(*limit); };
  base::Status done = co_await base::RunBlocking(pool, std::move(reload));
  timer->cancel();
  co_return done;
}

}  // namespace

std::shared_ptr<certmanager::Manager> Server::certManager() const {
  if (!deps_.cm) return nullptr;  // the lite console, or TLS off at start-up
  // A reload stops the manager the console started with and runs a new one.
  const auto active = deps_.eng ? deps_.eng->ActiveConfig() : nullptr;
  return active && active->CertManager ? active->CertManager : deps_.cm;
}

// The snapshot parses the certificate and waits for a reload in progress:
// taken on the pool.
asio::awaitable<web::Response> Server::renderCerts(const Call& call, std::string err,
                                                   std::string msg) {
  std::optional<certmanager::Snapshot> snap;
  if (auto cm = certManager()) {
    auto take = [cm] { return cm->Snapshot(); };
    snap = co_await base::RunBlocking(*deps_.pool, std::move(take));
  }
  co_return page("certs", certsView(PageBase{call.csrf, false}, snap ? &*snap : nullptr, err, msg));
}

asio::awaitable<web::Response> Server::handleCerts(const web::Request& req, const Call& call) {
  if (req.Method == "GET") co_return co_await renderCerts(call, "", "");
  auto form = postedForm(req, call);
  if (!form) co_return std::move(form.error());
  if (form->Get("action") != "reload") co_return co_await renderCerts(call, "unknown action", "");
  auto cm = certManager();
  if (!cm) co_return co_await renderCerts(call, "certificate manager not active", "");

  base::Status done = co_await reloadWithin30s(std::move(cm), *deps_.pool);
  if (!done) co_return co_await renderCerts(call, done.error().Message(), "");
  co_return co_await renderCerts(call, "", "Reload requested successfully.");
}

// The checklist with the DKIM key records of the document (read on the
// pool, only when some domain names keys). DNS is asked only on request
// (?live=1): a plain view stays the checklist alone and looks nothing up;
// the check is bounded in time, so the page never hangs on a slow resolver.
asio::awaitable<web::Response> Server::handleDNSSetup(const web::Request& req, const Call& call) {
  if (req.Method != "GET") co_return web::PlainError(405, "method");
  if (!call.snap.Config) co_return web::PlainError(500, "no configuration");
  control::DKIMHints dkim;
  if (call.snap.Root) {
    const config::Root& root = *call.snap.Root;
    dkim = co_await base::RunBlocking(*deps_.pool, [&root] { return control::ReadDKIMHints(root); });
  }
  const auto records = control::BootstrapDNSRecords(call.snap.Config->Hostname,
                                                    call.snap.Config->LocalDomains, dkim);
  const auto query = web::ParseQuery(req.RawQuery);
  const bool checked = query && query->Get("live") == "1";
  std::optional<std::vector<control::LiveRecord>> live;
  if (checked && deps_.dns) {
    live = co_await deps_.dns->Check(call.snap.Config->Hostname, records,
                                     control::PublicListenAddresses(*call.snap.Config));
  }
  std::string msg;
  if (query && !query->Get("dkim").empty()) {
    msg = "DKIM key made for " + query->Get("dkim") +
          (query->Get("pending").empty()
               ? ": publish its TXT record below, then Apply config to start signing."
               : ": publish its TXT record below; the current key signs until you activate "
                 "the new one on the Domains page (then Apply config).");
  }
  co_return page("dnssetup", dnsSetupView(PageBase{call.csrf, false}, records,
                                          live ? &*live : nullptr, msg, checked));
}

asio::awaitable<web::Response> Server::handleAdvancedYAML(const web::Request& req,
                                                          const Call& call) {
  if (req.Method != "GET") co_return web::PlainError(405, "method");
  auto exportYAML = [ctl = deps_.ctl] { return ctl->ExportYAML(); };
  auto yaml = co_await base::RunBlocking(*deps_.pool, std::move(exportYAML));
  if (!yaml) co_return web::PlainError(500, yaml.error().Message());
  co_return page("advancedyaml", advancedYAMLView(PageBase{call.csrf, false}, *yaml));
}

}  // namespace postern::admin
