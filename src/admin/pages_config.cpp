// The dashboard and the pages that change the configuration: domains,
// mailboxes, aliases and the apply button. Changes go through the control
// service on the blocking pool; a success answers 303 to the page with a
// flash flag, a refusal re-renders the page with the error and what was
// typed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "admin/console.h"
#include "admin/devfiles.h"
#include "admin/format.h"
#include "admin/views.h"
#include "base/blocking.h"
#include "base/quote.h"
#include "config/config.h"
#include "control/service.h"
#include "localdelivery/maildir.h"
#include "engine/manager.h"
#include "web/form.h"
#include "web/reply.h"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

// The first value of a query flag; empty when absent or unparsable.
std::string queryFlag(const web::Request& req, std::string_view key) {
  auto q = web::ParseQuery(req.RawQuery);
  return q ? q->Get(key) : std::string();
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

PageBase pageBase(const Server::Call& call) { return PageBase{call.csrf, false}; }

// How long, and over how many directory entries, the Mailboxes page may
// count: a huge mailbox shows a floor rather than holding the page.
constexpr auto kFillTime = std::chrono::seconds(2);
constexpr int64_t kFillEntries = 200000;

// A refused change shows its page with the error; a name that can never be
// valid is the client's fault, and says so in the status too.
web::Response refusal(web::Response page, const base::Error& err) {
  if (err.Is(control::ErrInvalidName)) page.Status = 400;
  return page;
}

}  // namespace

asio::awaitable<web::Response> Server::handleDashboard(const web::Request& req,
                                                       const Call& call) {
  auto gather = [ctl = deps_.ctl, snap = call.snap] {
    DashboardFacts f;
    const QueueCounts q = queueCounts(ctl->Queue());
    f.qInc = q.incoming;
    f.qAct = q.active;
    f.qDef = q.deferred;
    f.qBnc = q.bounce;
    const control::Status st = ctl->Status();
    f.configPath = st.ConfigPath;
    f.lastPersisted = st.LastPersisted;
    f.numDomains = static_cast<int64_t>(snap.Root->Domains.size());
    f.numMailboxes = static_cast<int64_t>(snap.Root->Mailboxes.size());
    f.numAliases = static_cast<int64_t>(snap.Root->Aliases.size());
    f.inboxCount = inboxCount(snap.Config->DataPath);
    if (snap.Config->Relay) f.relayHost = describeRelayHost(*snap.Config->Relay);
    return f;
  };
  DashboardFacts facts = co_await base::RunBlocking(*deps_.pool, std::move(gather));
  facts.msg = dashboardMsg(queryFlag(req, "msg"));
  facts.warn = dashboardWarn(queryFlag(req, "warn"));
  std::optional<engine::Status> eng;
  if (deps_.eng) eng = deps_.eng->Status();
  co_return page("dashboard", dashboardView(pageBase(call), facts, eng ? &*eng : nullptr));
}

asio::awaitable<web::Response> Server::handleDomains(const web::Request& req, const Call& call) {
  const std::string msg = domainsFlash(queryFlag(req, "msg"));
  auto render = [&](const std::string& err, const DomainForm& form) {
    return page("domains", domainsView(pageBase(call), *call.snap.Root, err, msg, form));
  };
  if (req.Method == "GET") co_return render("", {});
  auto form = postedForm(req, call);
  if (!form) co_return std::move(form.error());

  const std::string action = form->Get("action");
  const std::string name = trimmed(form->Get("name"));
  base::Status done;
  DomainForm typed;
  if (action == "add") {
    typed = DomainForm{name, checkboxOn(form->Get("local_delivery"))};
    if (name.empty()) co_return render("domain name required", typed);
    auto add = [ctl = deps_.ctl, typed] {
      return ctl->AddDomain(typed.name, typed.localDelivery);
    };
    done = co_await base::RunBlocking(*deps_.pool, std::move(add));
  } else if (action == "delete") {
    auto remove = [ctl = deps_.ctl, name] { return ctl->DeleteDomain(name); };
    done = co_await base::RunBlocking(*deps_.pool, std::move(remove));
  } else if (action == "dkim") {
    // A new key; the DNS page then shows its record to publish.
    auto make = [ctl = deps_.ctl, name, algorithm = form->Get("algorithm")] {
      return ctl->MakeDKIMKey(name, "", algorithm);
    };
    auto made = co_await base::RunBlocking(*deps_.pool, std::move(make));
    if (!made) co_return render(made.error().Message(), typed);
    web::Values next;
    next.Add("dkim", made->Domain);
    co_return web::RedirectReply(303, "/setup/dns?" + next.Encode());
  } else if (action == "dkim_remove") {
    auto remove = [ctl = deps_.ctl, name, selector = trimmed(form->Get("selector"))] {
      return ctl->RemoveDKIMKey(name, selector);
    };
    done = co_await base::RunBlocking(*deps_.pool, std::move(remove));
  } else {
    co_return render("unknown action", {});
  }
  if (!done) co_return refusal(render(done.error().Message(), typed), done.error());
  co_return web::RedirectReply(303, "/domains?msg=saved");
}

// What each mailbox of the document holds, counted on the pool within a
// bound of time and directory entries for the whole page; none unless
// server.mailbox_format is set.
asio::awaitable<std::optional<std::vector<MailboxFill>>> Server::mailboxFill(const Call& call) {
  if (!call.snap.Config || !call.snap.Config->MailboxFormatSet) {
    co_return std::nullopt;
  }
  auto count = [data = call.snap.Config->DataPath, root = call.snap.Root] {
    localdelivery::UsageBudget budget{std::chrono::steady_clock::now() + kFillTime, kFillEntries};
    std::vector<MailboxFill> fill;
    for (const auto& m : root->Mailboxes) {
      const auto usage = localdelivery::Usage(data, m.Address, budget);
      fill.push_back(MailboxFill{usage.messages, usage.bytes, usage.complete});
    }
    return fill;
  };
  co_return co_await base::RunBlocking(*deps_.pool, std::move(count));
}

asio::awaitable<web::Response> Server::handleMailboxes(const web::Request& req,
                                                       const Call& call) {
  const std::string msg = mailboxesFlash(queryFlag(req, "msg"));
  // A GET, or a refused change, renders the page with what each mailbox
  // holds; an accepted change redirects.
  std::string err;
  bool invalidName = false;
  MailboxForm typed;
  if (req.Method != "GET") {
    auto form = postedForm(req, call);
    if (!form) co_return std::move(form.error());
    const std::string action = form->Get("action");
    const std::string address = trimmed(form->Get("address"));
    base::Status done;
    if (action == "add") {
      typed = MailboxForm{address, checkboxOn(form->Get("local_inbox")), form->Get("forward_to"),
                          checkboxOn(form->Get("keep_local_copy"))};
      if (address.empty()) {
        done = base::Fail("address required");
      } else {
        config::MailboxYAML mailbox;
        mailbox.Address = address;
        mailbox.LocalInbox = typed.localInbox;
        mailbox.ForwardTo = splitLines(typed.forwardTo);
        mailbox.KeepLocalCopy = typed.keepLocalCopy;
        auto add = [ctl = deps_.ctl, mailbox] { return ctl->AddMailbox(mailbox); };
        done = co_await base::RunBlocking(*deps_.pool, std::move(add));
      }
    } else if (action == "delete") {
      auto remove = [ctl = deps_.ctl, address] { return ctl->DeleteMailbox(address); };
      done = co_await base::RunBlocking(*deps_.pool, std::move(remove));
    } else if (action == "set_password" && call.snap.Config && call.snap.Config->SubmissionAuth) {
      // The password is hashed on the pool, wiped, and never rendered back.
      auto set = [ctl = deps_.ctl, address, password = form->Get("password")]() mutable {
        auto hash = config::HashPassword(password);
        OPENSSL_cleanse(password.data(), password.size());
        if (!hash) return base::Status(std::unexpected(hash.error()));
        return ctl->SetMailboxPassword(address, *hash);
      };
      done = co_await base::RunBlocking(*deps_.pool, std::move(set));
    } else {
      done = base::Fail("unknown action");
    }
    if (done) co_return web::RedirectReply(303, "/mailboxes?msg=saved");
    err = done.error().Message();
    invalidName = done.error().Is(control::ErrInvalidName);
  }
  const auto fill = co_await mailboxFill(call);
  auto shown =
      page("mailboxes", mailboxesView(pageBase(call), *call.snap.Root, err, msg, typed, fill));
  if (invalidName) shown.Status = 400;
  co_return shown;
}

asio::awaitable<web::Response> Server::handleAliases(const web::Request& req, const Call& call) {
  const std::string msg = mailboxesFlash(queryFlag(req, "msg"));
  auto render = [&](const std::string& err, const AliasForm& form) {
    return page("aliases", aliasesView(pageBase(call), *call.snap.Root, err, msg, form));
  };
  if (req.Method == "GET") co_return render("", {});
  auto form = postedForm(req, call);
  if (!form) co_return std::move(form.error());

  const std::string action = form->Get("action");
  const std::string address = trimmed(form->Get("address"));
  base::Status done;
  AliasForm typed;
  if (action == "add") {
    typed = AliasForm{address, form->Get("destinations")};
    if (address.empty()) co_return render("address required", typed);
    config::AliasYAML alias;
    alias.Address = address;
    alias.Destinations = splitLines(typed.destinations);
    if (alias.Destinations.empty()) co_return render("at least one destination required", typed);
    auto add = [ctl = deps_.ctl, alias] { return ctl->AddAlias(alias); };
    done = co_await base::RunBlocking(*deps_.pool, std::move(add));
  } else if (action == "delete") {
    auto remove = [ctl = deps_.ctl, address] { return ctl->DeleteAlias(address); };
    done = co_await base::RunBlocking(*deps_.pool, std::move(remove));
  } else {
    co_return render("unknown action", {});
  }
  if (!done) co_return refusal(render(done.error().Message(), typed), done.error());
  co_return web::RedirectReply(303, "/aliases?msg=saved");
}

asio::awaitable<web::Response> Server::handleRuntimeApply(const web::Request& req,
                                                          const Call& call) {
  auto form = postedForm(req, call);
  if (!form) co_return std::move(form.error());
  base::Status applied = co_await deps_.ctl->ApplyRuntime(*deps_.ctx);
  if (applied) co_return web::RedirectReply(303, "/?msg=runtime-applied");
  if (applied.error().Is(control::ErrNoRuntime)) {
    co_return web::RedirectReply(303, "/?warn=no-runtime");
  }
  web::Values warn;
  warn.Add("warn", "reload failed: " + applied.error().Message());
  co_return web::RedirectReply(303, "/?" + warn.Encode());
}

}  // namespace postern::admin
