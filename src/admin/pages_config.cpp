// The dashboard and the pages that change the configuration: domains,
// mailboxes, aliases and the apply button. Changes go through the control
// service on the blocking pool; a success answers 303 to the page with a
// flash flag, a refusal re-renders the page with the error and what was
// typed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
#include "control/dkim_activate.h"
#include "control/service.h"
#include "localdelivery/maildir.h"
#include "engine/manager.h"
#include "limits/user_limits.h"
#include "spamfilter/metrics.h"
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
    if (snap.Config->SpamFilter) {
      f.spamToday =
          describeSpamChecks(spamfilter::Metrics().Today(base::Time::Now().unix_seconds));
    }
    return f;
  };
  DashboardFacts facts = co_await base::RunBlocking(*deps_.pool, std::move(gather));
  facts.msg = dashboardMsg(queryFlag(req, "msg"));
  facts.warn = dashboardWarn(queryFlag(req, "warn"));
  std::optional<engine::Status> eng;
  if (deps_.eng) eng = deps_.eng->Status();
  co_return page("dashboard", dashboardView(pageBase(call), facts, eng ? &*eng : nullptr));
}

asio::awaitable<web::Response> Server::formPage(const web::Request& req, const Call& call,
                                                std::string saved, FormRender render,
                                                FormChange change) {
  if (req.Method == "GET") co_return co_await render("");
  auto form = postedForm(req, call);
  if (!form) co_return std::move(form.error());
  const FormOutcome outcome = co_await change(*form);
  if (outcome.done) {
    co_return web::RedirectReply(303, outcome.next.empty() ? saved : outcome.next);
  }
  web::Response shown = co_await render(outcome.done.error().Message());
  // A name that can never be valid is the client's fault, and the status
  // says so too; so is a key activated before DNS shows it.
  if (outcome.done.error().Is(control::ErrInvalidName)) shown.Status = 400;
  if (outcome.done.error().Is(control::ErrKeyNotPublished)) shown.Status = 409;
  co_return shown;
}

asio::awaitable<web::Response> Server::handleDomains(const web::Request& req, const Call& call) {
  const std::string msg = domainsFlash(queryFlag(req, "msg"));
  DomainForm typed;
  auto render = [&](const std::string& err) -> asio::awaitable<web::Response> {
    co_return page("domains", domainsView(pageBase(call), *call.snap.Root, err, msg, typed));
  };
  auto change = [&](const web::Values& form) -> asio::awaitable<FormOutcome> {
    const std::string action = form.Get("action");
    const std::string name = trimmed(form.Get("name"));
    if (action == "add") {
      typed = DomainForm{name, checkboxOn(form.Get("local_delivery"))};
      if (name.empty()) co_return FormOutcome{base::Fail("domain name required")};
      auto add = [ctl = deps_.ctl, wanted = typed] {
        return ctl->AddDomain(wanted.name, wanted.localDelivery);
      };
      co_return FormOutcome{co_await base::RunBlocking(*deps_.pool, std::move(add))};
    }
    if (action == "delete") {
      auto remove = [ctl = deps_.ctl, name] { return ctl->DeleteDomain(name); };
      co_return FormOutcome{co_await base::RunBlocking(*deps_.pool, std::move(remove))};
    }
    if (action == "dkim") {
      // A new key; the DNS page then shows its record to publish.
      auto make = [ctl = deps_.ctl, name, algorithm = form.Get("algorithm")] {
        return ctl->MakeDKIMKey(name, "", algorithm);
      };
      auto made = co_await base::RunBlocking(*deps_.pool, std::move(make));
      if (!made) co_return FormOutcome{std::unexpected(made.error())};
      web::Values next;
      next.Add("dkim", made->Domain);
      if (made->Pending) next.Add("pending", "1");
      co_return FormOutcome{{}, "/setup/dns?" + next.Encode()};
    }
    if (action == "dkim_activate") {
      // Refused while DNS does not show the key's record, unless forced.
      co_return FormOutcome{co_await control::ActivateDKIMKeyChecked(
          deps_.ctl, *deps_.pool, deps_.dns, name, trimmed(form.Get("selector")),
          checkboxOn(form.Get("force")))};
    }
    if (action == "dkim_remove") {
      auto remove = [ctl = deps_.ctl, name, selector = trimmed(form.Get("selector"))] {
        return ctl->RemoveDKIMKey(name, selector);
      };
      co_return FormOutcome{co_await base::RunBlocking(*deps_.pool, std::move(remove))};
    }
    co_return FormOutcome{base::Fail("unknown action")};
  };
  co_return co_await formPage(req, call, "/domains?msg=saved", render, change);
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

// Each mailbox's sending state for the Mailboxes page, in document order:
// stopped by its entry (saved, maybe not applied yet) or for trying far past
// a limit, at a limit now, or sending as usual. None while no limit is set
// and no mailbox is stopped: the page is then as it always was.
std::optional<std::vector<std::string>> Server::sendingStates(const Call& call) const {
  const config::Root& root = *call.snap.Root;
  const auto rules = call.snap.Config ? call.snap.Config->Sending : nullptr;
  const bool anyStopped = std::ranges::any_of(
      root.Mailboxes, [](const config::MailboxYAML& m) { return !m.Sending.empty(); });
  if (!rules && !anyStopped) return std::nullopt;
  std::map<std::string, limits::UserState, std::less<>> users;
  if (rules && deps_.sendingCounts != nullptr) {
    for (auto& u : deps_.sendingCounts->Users(*rules)) users.emplace(u.User, std::move(u));
  }
  std::vector<std::string> states;
  for (const auto& m : root.Mailboxes) {
    const auto address = config::NormalizeAddress(m.Address);
    const auto user = address ? users.find(*address) : users.end();
    if (base::TrimSpace(m.Sending) == config::kSendingSuspended) {
      states.emplace_back("suspended");
    } else if (user != users.end() && user->second.AutoSuspended && rules->SuspendOnLimit) {
      states.emplace_back("suspended (far over a limit)");
    } else if (user != users.end() && user->second.Limited != limits::Refusal::None) {
      states.push_back("limited (" + std::string(limits::RefusalName(user->second.Limited)) + ")");
    } else {
      states.emplace_back(kSendingAllowed);
    }
  }
  return states;
}

asio::awaitable<web::Response> Server::handleMailboxes(const web::Request& req,
                                                       const Call& call) {
  const std::string msg = mailboxesFlash(queryFlag(req, "msg"));
  MailboxForm typed;
  // The page shows what each mailbox holds, counted afresh for each render.
  auto render = [&](const std::string& err) -> asio::awaitable<web::Response> {
    const auto fill = co_await mailboxFill(call);
    co_return page("mailboxes", mailboxesView(pageBase(call), *call.snap.Root, err, msg, typed,
                                              fill, sendingStates(call)));
  };
  auto change = [&](const web::Values& form) -> asio::awaitable<FormOutcome> {
    const std::string action = form.Get("action");
    const std::string address = trimmed(form.Get("address"));
    if (action == "add") {
      typed = MailboxForm{address, checkboxOn(form.Get("local_inbox")), form.Get("forward_to"),
                          checkboxOn(form.Get("keep_local_copy"))};
      if (address.empty()) co_return FormOutcome{base::Fail("address required")};
      config::MailboxYAML mailbox;
      mailbox.Address = address;
      mailbox.LocalInbox = typed.localInbox;
      mailbox.ForwardTo = splitLines(typed.forwardTo);
      mailbox.KeepLocalCopy = typed.keepLocalCopy;
      auto add = [ctl = deps_.ctl, mailbox] { return ctl->AddMailbox(mailbox); };
      co_return FormOutcome{co_await base::RunBlocking(*deps_.pool, std::move(add))};
    }
    if (action == "delete") {
      auto remove = [ctl = deps_.ctl, address] { return ctl->DeleteMailbox(address); };
      co_return FormOutcome{co_await base::RunBlocking(*deps_.pool, std::move(remove))};
    }
    if (action == "set_password" && call.snap.Config && call.snap.Config->SubmissionAuth) {
      // The password is hashed on the pool, wiped, and never rendered back.
      auto set = [ctl = deps_.ctl, address, password = form.Get("password")]() mutable {
        auto hash = config::HashPassword(password);
        OPENSSL_cleanse(password.data(), password.size());
        if (!hash) return base::Status(std::unexpected(hash.error()));
        return ctl->SetMailboxPassword(address, *hash);
      };
      co_return FormOutcome{co_await base::RunBlocking(*deps_.pool, std::move(set))};
    }
    if ((action == "suspend_sending" || action == "resume_sending") && call.snap.Config &&
        call.snap.Config->SubmissionAuth) {
      const bool suspend = action == "suspend_sending";
      auto set = [ctl = deps_.ctl, address, suspend] {
        return ctl->SetMailboxSending(address, suspend);
      };
      FormOutcome done{co_await base::RunBlocking(*deps_.pool, std::move(set))};
      // A suspension for trying far past a limit is lifted at once.
      if (done.done && !suspend && deps_.sendingCounts != nullptr) {
        if (auto user = config::NormalizeAddress(address)) {
          deps_.sendingCounts->Resume(*user);
        }
      }
      co_return done;
    }
    co_return FormOutcome{base::Fail("unknown action")};
  };
  co_return co_await formPage(req, call, "/mailboxes?msg=saved", render, change);
}

asio::awaitable<web::Response> Server::handleAliases(const web::Request& req, const Call& call) {
  const std::string msg = mailboxesFlash(queryFlag(req, "msg"));
  AliasForm typed;
  auto render = [&](const std::string& err) -> asio::awaitable<web::Response> {
    co_return page("aliases", aliasesView(pageBase(call), *call.snap.Root, err, msg, typed));
  };
  auto change = [&](const web::Values& form) -> asio::awaitable<FormOutcome> {
    const std::string action = form.Get("action");
    const std::string address = trimmed(form.Get("address"));
    if (action == "add") {
      typed = AliasForm{address, form.Get("destinations")};
      if (address.empty()) co_return FormOutcome{base::Fail("address required")};
      config::AliasYAML alias;
      alias.Address = address;
      alias.Destinations = splitLines(typed.destinations);
      if (alias.Destinations.empty()) {
        co_return FormOutcome{base::Fail("at least one destination required")};
      }
      auto add = [ctl = deps_.ctl, alias] { return ctl->AddAlias(alias); };
      co_return FormOutcome{co_await base::RunBlocking(*deps_.pool, std::move(add))};
    }
    if (action == "delete") {
      auto remove = [ctl = deps_.ctl, address] { return ctl->DeleteAlias(address); };
      co_return FormOutcome{co_await base::RunBlocking(*deps_.pool, std::move(remove))};
    }
    co_return FormOutcome{base::Fail("unknown action")};
  };
  co_return co_await formPage(req, call, "/aliases?msg=saved", render, change);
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
