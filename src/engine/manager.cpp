// The runtime engine; see manager.h. Everything a reload needs (file,
// hook, router, sender) is prepared before any lock is taken, so a slow or
// broken file never holds up a new connection.
#include "engine/manager.h"

#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "certmanager/manager.h"
#include "config/config.h"
#include "deliver/client.h"
#include "dkim/signer.h"
#include "engine/dkim_keys.h"
#include "localdelivery/mailbox_store.h"
#include "outbound/dev.h"
#include "outbound/production.h"
#include "router/router.h"

namespace postern::engine {

namespace {

base::Result<std::shared_ptr<const router::Router>> buildRouter(const config::Config& cfg) {
  return router::Router::New(cfg.DomainYAMLs(), cfg.MailboxYAMLs(), cfg.AliasYAMLs());
}

// The smarthost of relay_host, with its TLS context made once per
// configuration; none without the block.
std::shared_ptr<const deliver::Smarthost> smarthost(const config::Config& cfg) {
  if (!cfg.Relay) return nullptr;
  const config::RelayHost& r = *cfg.Relay;
  auto relay = std::make_shared<deliver::Smarthost>();
  relay->Host = r.Host;
  relay->Port = r.Port;
  relay->TLSRequired = r.TLSRequired;
  relay->TLS = deliver::NewSmarthostTLS(r.TLSVerify);
  relay->VerifyName = r.TLSVerify;
  relay->Username = r.Username;
  relay->Password = r.Password;
  return relay;
}

base::Status startCertManager(certmanager::Manager& cm, base::Context* ctx) {
  if (ctx == nullptr) return base::Fail("engine: no process context for the certificate manager");
  return cm.Start(*ctx);
}

}  // namespace

std::shared_ptr<const localdelivery::MailboxStore> MailboxStoreFor(const config::Config& cfg) {
  if (cfg.LMTP.Enabled) {
    deliver::LMTPClient client;
    client.Peer = {cfg.LMTP.SocketPath, cfg.LMTP.Host, cfg.LMTP.Port};
    client.Hostname = cfg.Hostname;
    return localdelivery::NewLMTPStore(std::move(client));
  }
  if (cfg.MailboxStore == config::MailboxFormat::Maildir) {
    return localdelivery::NewMaildirStore(cfg.DataPath, cfg.Hostname);
  }
  return localdelivery::NewFlatStore(cfg.DataPath);
}

base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<config::Loaded> ld,
                                                  base::Logger* log, Preprocess preprocess,
                                                  Runtime runtime) {
  if (!ld || !ld->CurrentConfig() || !ld->CurrentRoot()) {
    return base::Fail("engine: nil loaded config");
  }
  std::shared_ptr<Manager> m(new Manager());
  m->loaded_ = std::move(ld);
  m->log_ = &base::OrDefault(log);
  m->preprocess_ = std::move(preprocess);
  m->runtime_ = std::move(runtime);
  const auto cfg = m->loaded_->CurrentConfig();
  auto rt = buildRouter(*cfg);
  if (!rt) return std::unexpected(rt.error());
  m->rt_ = std::move(*rt);
  auto sender = m->buildSender(*cfg);
  if (!sender) return std::unexpected(sender.error());
  m->sender_ = std::move(*sender);
  m->store_ = MailboxStoreFor(*cfg);
  return m;
}

base::Result<std::shared_ptr<const outbound::Sender>> Manager::buildSender(
    const config::Config& cfg) const {
  if (cfg.DisableRealOutbound) {
    return outbound::NewDev(cfg.DataPath, cfg.Hostname, log_, runtime_.Pool);
  }
  // A key that cannot be read fails the start or the reload, like a
  // certificate: signing was asked for, and unsigned mail would go unnoticed.
  auto signer = LoadDKIMSigner(cfg);
  if (!signer) return std::unexpected(signer.error());
  return outbound::NewProduction(
      cfg.Hostname, runtime_.Executor, runtime_.Listeners,
      {.OpportunisticTLS = cfg.OutboundTLS == config::OutboundTLSMode::May,
       .DeclareExtensions = cfg.SMTPExtensions,
       .Relay = smarthost(cfg),
       .Signing = {.Signer = std::move(*signer), .Pool = runtime_.Pool, .Log = log_}});
}

std::shared_ptr<const config::Config> Manager::activeCfgLocked() const {
  return loaded_ ? loaded_->CurrentConfig() : nullptr;
}

Snapshot Manager::Snapshot() const {
  std::shared_lock lock(mu_);
  engine::Snapshot snap;
  snap.Config = activeCfgLocked();
  if (snap.Config) snap.TLS = snap.Config->InboundTLS;
  snap.Router = rt_;
  return snap;
}

std::shared_ptr<const config::Config> Manager::ActiveConfig() const {
  std::shared_lock lock(mu_);
  return activeCfgLocked();
}

std::shared_ptr<const router::Router> Manager::ActiveRouter() const {
  std::shared_lock lock(mu_);
  return rt_;
}

std::shared_ptr<const outbound::Sender> Manager::ActiveSender() const {
  std::shared_lock lock(mu_);
  return sender_;
}

std::shared_ptr<const localdelivery::MailboxStore> Manager::ActiveStore() const {
  std::shared_lock lock(mu_);
  return store_;
}

Status Manager::Status() const {
  std::shared_lock lock(mu_);
  engine::Status st;
  if (auto cfg = activeCfgLocked()) st.Hostname = cfg->Hostname;
  if (loaded_) {
    if (auto root = loaded_->CurrentRoot()) {
      st.DomainCount = static_cast<int64_t>(root->Domains.size());
      st.MailboxCount = static_cast<int64_t>(root->Mailboxes.size());
      st.AliasCount = static_cast<int64_t>(root->Aliases.size());
    }
  }
  st.LastReloadAt = lastReloadAt_;
  st.LastReloadErr = lastReloadErr_;
  st.LastReloadSucceeded = lastReloadSucceeded_;
  return st;
}

void Manager::noteReloadFailure(const std::string& msg) {
  std::unique_lock lock(mu_);
  lastReloadErr_ = msg;
  lastReloadAt_ = base::Time::Now();
  lastReloadSucceeded_ = false;
}

base::Status Manager::Reload() {
  if (!loaded_ || loaded_->Path().empty()) return base::Fail("engine: no config path");
  // Held from reading the file to the swap (and any rollback): a control
  // service edit saved after our read would otherwise be replaced in memory
  // by the older document we read, and lost from the file at the next save.
  const auto edits = loaded_->LockEdits();

  auto fresh = config::LoadYAML(loaded_->Path());
  if (!fresh) {
    noteReloadFailure(fresh.error().Message());
    return std::unexpected(fresh.error());
  }
  config::Loaded& next = **fresh;
  config::LogUnknownKeys(*log_, next.UnknownKeys());
  if (preprocess_) {
    if (auto st = preprocess_(next); !st) {
      noteReloadFailure(st.error().Message());
      return st;
    }
  }
  auto nextRoot = next.CurrentRoot();
  auto nextCfg = next.CurrentConfig();
  auto nextRt = buildRouter(*nextCfg);
  if (!nextRt) {
    noteReloadFailure(nextRt.error().Message());
    return std::unexpected(nextRt.error());
  }
  auto builtSender = buildSender(*nextCfg);
  if (!builtSender) {
    noteReloadFailure(builtSender.error().Message());
    return std::unexpected(builtSender.error());
  }
  auto nextSender = std::move(*builtSender);
  auto nextStore = MailboxStoreFor(*nextCfg);

  // Certificate managers change hands before the new configuration is
  // published: readers keep the old configuration (whose certificates stay
  // in memory while its manager is stopped) and never see one whose
  // manager failed to start, and they never wait for a manager to stop.
  std::lock_guard serial(reloadMu_);
  const auto oldCfg = loaded_->CurrentConfig();
  const auto oldCM = oldCfg ? oldCfg->CertManager : nullptr;
  if (oldCM) oldCM->Stop();
  if (nextCfg->CertManager) {
    auto started = startCertManager(*nextCfg->CertManager, runtime_.ProcessContext);
    if (!started) {
      if (oldCM) {
        if (auto again = startCertManager(*oldCM, runtime_.ProcessContext); !again) {
          log_->Error("engine_reload_cert_restart_failed", {{"err", again.error()}});
        }
      }
      noteReloadFailure(started.error().Message());
      return base::FailWrap("engine: cert manager start after reload: ", started.error());
    }
  }
  {
    std::unique_lock lock(mu_);
    loaded_->Set(nextRoot, nextCfg);
    rt_ = *nextRt;
    sender_ = nextSender;
    store_ = nextStore;
    lastReloadAt_ = base::Time::Now();
    lastReloadErr_.clear();
    lastReloadSucceeded_ = true;
  }
  log_->Info("engine_reload_ok", {{"hostname", nextCfg->Hostname}});
  return {};
}

}  // namespace postern::engine
