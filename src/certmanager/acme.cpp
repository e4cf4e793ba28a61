// The ACME source; see acme.h. The renewal loop runs on the manager's own
// loop and is the only writer of certificates; handshakes read them from
// the shared table under a read lock.
#include "certmanager/acme.h"

#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/blocking.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "certmanager/challenge.h"
#include "certmanager/runner.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in long coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::certmanager {

namespace asio = boost::asio;

namespace {

// Turns a configured list of host names into a TLS context whose certificates are ordered and
// renewed in the background. New settles names, directory URL, cache, shared table and TLS
// context; Prepare must come next, since it fills the account key and HTTPS doer that Launch hands
// to renewLoop. The loop orders through acmeClient, saves each result to the cache and puts it in
// the table, where acmePicker finds it during handshakes. The table is also shared with other
// sources on the same cache folder, so a certificate may be present without this source having
// ordered it.
constexpr const char* kWaitingInfo =
    "waiting for first successful ACME issuance (typically on first TLS handshake to a listed "
    "hostname)";
constexpr const char* kReloadInfo =
    "ACME certificates renew automatically before they expire; a reload does nothing in this "
    "mode";

// A plain DNS name: labels of letters, digits and inner hyphens. Anything
// else could not be validated by http-01 and must not become a file name.
bool isHostName(std::string_view name) {
  // Expects the output of normalName: upper case is refused here, and so is a trailing dot.
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing dot gets one more pass. For "a." the second pass starts at
  // 2, equal to the size, sees an empty label and refuses the name; with < it would be accepted.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

// Applied both to configured names and to the name a client sends, so the two compare equal byte
// for byte. Only one trailing dot goes: "Mail.Test." becomes "mail.test", while "a.." becomes "a."
// and later fails isHostName.
std::string normalName(std::string_view name) {
  std::string out = base::ToLower(base::TrimSpace(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Two thirds into the certificate's lifetime, in Unix seconds.
int64_t renewAt(const KeyPair& pair) {
  const int64_t nb = pair.NotBefore.unix_seconds;
  const int64_t na = pair.NotAfter.unix_seconds;
  // Dividing before multiplying loses at most two seconds. A 90-day lifetime is 7776000 s, giving
  // 5184000 s, or day 60. An empty or reversed validity period yields its start.
  return na <= nb ? nb : nb + (na - nb) / 3 * 2;
}

// "2m0s", "1h30m0s", "250ms": how long until the next attempt, for the log.
std::string durationText(base::Duration d) {
  using namespace std::chrono;
  if (d < seconds(1)) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  const int64_t total = duration_cast<seconds>(d).count();
  std::string out;
  // Hours and minutes appear once the total reaches them, so 3605 s reads "1h0m5s". Fractions of a
  // second are dropped above one second.
  if (total >= 3600) out += std::to_string(total / 3600) + "h";
  if (total >= 60) out += std::to_string(total / 60 % 60) + "m";
  return out + std::to_string(total % 60) + "s";
}

class acmePicker final : public CertPicker {
 public:
  // Needs a non-empty list, because Pick uses hosts_.front(); New refuses an empty one before
  // building the picker. The picker shares ownership of the table and has its own names, so it
  // does not depend on the acmeSource staying alive.
  acmePicker(std::shared_ptr<certTable> table, std::vector<std::string> hosts)
      : table_(std::move(table)), hosts_(std::move(hosts)) {}

  std::shared_ptr<const KeyPair> Pick(std::string_view serverName) const override {
    // Many SMTP clients send no server name with STARTTLS: they get the
    // first listed name's certificate rather than a failed handshake.
    std::string name = serverName.empty() ? hosts_.front() : normalName(serverName);
    // A null result means either an unlisted name or, from the table, a listed one with no
    // certificate yet.
    if (std::find(hosts_.begin(), hosts_.end(), name) == hosts_.end()) return nullptr;
    return table_->Get(name);
  }

 private:
  std::shared_ptr<certTable> table_;
  std::vector<std::string> hosts_;
};

}  // namespace

// Finds or creates the table for dir. The registry holds weak pointers, so a table lives only as
// long as some source or picker uses it, and the lock keeps two callers from creating separate
// tables for one folder.
std::shared_ptr<certTable> certTable::For(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<certTable>> tables;
  std::lock_guard lock(mu);
  std::erase_if(tables, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = tables[dir];
  // A new slot is an empty weak pointer, and an old one may have expired since the sweep above;
  // lock() returns null for both and a fresh table is made.
  auto table = slot.lock();
  if (!table) {
    table = std::make_shared<certTable>();
    slot = table;
  }
  return table;
}

std::shared_ptr<const KeyPair> certTable::Get(const std::string& host) const {
  std::shared_lock lock(mu_);
  const auto it = certs_.find(host);
  return it == certs_.end() ? nullptr : it->second;
}

void certTable::Put(const std::string& host, std::shared_ptr<const KeyPair> pair) {
  std::unique_lock lock(mu_);
  // Replaces the pointer, not the pair behind it, so a handshake that already fetched the old
  // certificate can finish with it.
  certs_[host] = std::move(pair);
}

base::Result<std::shared_ptr<acmeSource>> acmeSource::New(const Options& opts) {
  // The constructor is private, which rules out make_shared; the object must be owned by a
  // shared_ptr because renewLoop calls shared_from_this.
  std::shared_ptr<acmeSource> src(new acmeSource());
  src->store_ = std::string(base::TrimSpace(opts.ACMECertStore));
  if (auto st = base::MkdirAll(src->store_, 0700); !st) {
    return base::FailWrap("acme: mkdir cert_store: ", st.error());
  }
  for (const std::string& entry : opts.ACMEDomains) {
    std::string name = normalName(entry);
    if (name.empty()) continue;
    if (!isHostName(name)) {
      src->skipped_.push_back(std::string(base::TrimSpace(entry)));
      continue;
    }
    // Duplicates are dropped after normalising, and order is kept because the first name is the
    // default for clients that send none.
    if (std::find(src->doms_.begin(), src->doms_.end(), name) == src->doms_.end()) {
      src->doms_.push_back(std::move(name));
    }
  }
  if (src->doms_.empty()) return base::Fail("acme: no valid hostnames in tls.domains");
  src->email_ = std::string(base::TrimSpace(opts.ACMEEmail));
  src->staging_ = opts.ACMEStaging;
  // Staging wins over a configured directory URL. The choice must be final before the cache is
  // built below, as certStore takes the URL.
  if (opts.ACMEStaging) {
    src->dirURL_ = kStagingDirectoryURL;
  } else if (const auto url = base::TrimSpace(opts.ACMEDirectoryURL); !url.empty()) {
    src->dirURL_ = std::string(url);
  } else {
    src->dirURL_ = kProductionDirectoryURL;
  }
  src->httpAddr_ = std::string(base::TrimSpace(opts.ACMEHTTPListen));
  src->challenges_ = std::make_shared<ChallengeHandler>();
  src->cache_ = std::make_unique<certStore>(src->store_, src->dirURL_);
  // The order matters from here: the table is keyed by the cache's folder, and the picker inside
  // the TLS context needs the table.
  src->table_ = certTable::For(src->cache_->Dir());
  auto tls = NewServerContext(std::make_shared<acmePicker>(src->table_, src->doms_));
  if (!tls) return std::unexpected(tls.error());
  src->tlsCfg_ = std::move(*tls);
  src->lastInfo_ = kWaitingInfo;
  src->doerFactory_ = newHTTPSDoer;
  return src;
}

base::Status acmeSource::Reload(base::Context*) {
  // mu_ guards only lastInfo_. The other fields that Snapshot reads are set in New and can be read
  // without it.
  std::lock_guard lock(mu_);
  lastInfo_ = kReloadInfo;
  return {};
}

Snapshot acmeSource::Snapshot() const {
  certmanager::Snapshot snap;
  snap.Mode = "letsencrypt";
  for (const auto& d : doms_) snap.Subject += (snap.Subject.empty() ? "" : ", ") + d;
  snap.SANs = doms_;
  {
    std::lock_guard lock(mu_);
    snap.LastACMEInfo = lastInfo_;
  }
  snap.Challenge = "http-01";
  snap.Staging = staging_;
  snap.ACMHTTPListen = httpAddr_;
  snap.DirectoryURL = dirURL_;
  snap.Email = email_;
  snap.CertStore = store_;
  return snap;
}

base::Status acmeSource::Prepare(base::Logger& log) {
  for (const auto& name : skipped_) {
    log.Warn("acme_hostname_skipped", {{"name", name}, {"hint", "not a DNS host name"}});
  }
  // Failures up to the HTTPS client end Prepare; an unusable cached certificate further down only
  // logs a warning, since the loop can order a new one.
  if (auto st = cache_->Ensure(); !st) return base::FailWrap("acme: cert_store: ", st.error());
  auto key = cache_->AccountKey();
  if (!key) return base::FailWrap("acme: account key: ", key.error());
  accountKey_ = std::move(*key);
  std::string extraRoot;
  if (const char* path = ::getenv(kExtraRootEnv); path != nullptr && *path != '\0') {
    // Read once here for a plain error; the client loads it itself.
    if (auto roots = base::ReadFile(path); !roots) {
      return base::FailWrap(std::string("acme: ") + kExtraRootEnv + ": ", roots.error());
    }
    extraRoot = path;
  }
  auto doer = doerFactory_(extraRoot);
  if (!doer) return base::FailWrap("acme: https client: ", doer.error());
  doer_ = std::move(*doer);
  for (const auto& host : doms_) {
    // An earlier source on the same folder may already have filled the table; its certificate is
    // kept rather than replaced from disk.
    if (table_->Get(host)) continue;
    auto pair = cache_->Load(host);
    if (!pair) {
      // A missing file is normal before the first issuance and passes without a warning.
      if (!base::IsNotExist(pair.error())) {
        log.Warn("acme_cache_unusable", {{"domain", host}, {"err", pair.error()}});
      }
      continue;
    }
    // Keeps a cached file that names another host out of the table. The host then has no
    // certificate, so the loop treats it as due at once.
    if (X509_check_host((*pair)->Leaf.get(), host.data(), host.size(), 0, nullptr) != 1) {
      log.Warn("acme_cache_unusable",
               {{"domain", host}, {"err", "certificate names another host"}});
      continue;
    }
    table_->Put(host, *pair);
    log.Info("acme_cert_loaded", {{"domain", host}, {"not_after", (*pair)->NotAfter}});
  }
  return {};
}

// Call after a successful Prepare, because the loop dereferences doer_. The runner and logger are
// passed as plain pointers and must outlive the loop.
void acmeSource::Launch(runner& r, base::Logger& log) { r.Spawn(renewLoop(&r, &log, doer_)); }

asio::awaitable<void> acmeSource::renewLoop(runner* r, base::Logger* log,
                                            std::shared_ptr<httpDoer> doer) {
  // Keeps the source, and with it the members the coroutine uses, alive while it is suspended.
  auto self = shared_from_this();
  // One client serves the whole loop, so its account URL and nonce carry over from one order to
  // the next.
  acmeClient client(*doer, dirURL_, email_, accountKey_, *challenges_,
                    [r](base::Duration d) { return r->Sleep(d); });
  using clock = std::chrono::steady_clock;
  // Every host may be tried immediately; next[i] moves forward after each attempt, successful or
  // not.
  std::vector<clock::time_point> next(doms_.size(), clock::now());
  std::vector<base::Duration> backoff(doms_.size(), base::Duration::zero());
  while (!r->Stopping()) {
    base::Duration wait = timing_.MaxSleep;
    bool worked = false;
    // Each pass makes at most one order and then rescans from the first host. A failing host
    // cannot starve later ones, because its next[i] lies ahead and the scan skips it.
    for (std::size_t i = 0; i < doms_.size() && !worked; ++i) {
      const std::string& host = doms_[i];
      const auto now = clock::now();
      // Expiry is judged by wall-clock time and retries by the steady clock. A certificate past
      // its renewal time stays in the table, still served, until a new one replaces it.
      if (auto cert = table_->Get(host)) {
        const int64_t left = renewAt(*cert) - base::Time::Now().unix_seconds;
        if (left > 0) {
          wait = std::min<base::Duration>(wait, std::chrono::seconds(left));
          continue;
        }
      }
      if (now < next[i]) {
        wait = std::min<base::Duration>(wait, next[i] - now);
        continue;
      }
      worked = true;
      auto got = co_await client.Obtain(host);
      // Obtain may have ended because of the shutdown, so its result is dropped without being
      // logged as a failure.
      if (r->Stopping()) co_return;
      base::Result<std::shared_ptr<const KeyPair>> pair = std::unexpected(base::Error(""));
      if (got) pair = ParseKeyPair(got->ChainPEM, got->KeyPEM, host, host);
      if (got && pair) {
        // Named, not a temporary inside co_await: g++ 12 destroys such
        // temporaries twice when they own memory.
        auto save = [this, host, key = got->KeyPEM, chain = got->ChainPEM] {
          return cache_->Save(host, key, chain);
        };
        // The disk write runs on the pool so that it does not hold up the loop. The lambda has its
        // own copies of host, key and chain.
        auto saved = co_await base::RunBlocking(r->pool(), std::move(save));
        if (!saved) {
          // Served from memory all the same; the next restart orders anew.
          log->Warn("acme_cache_write_failed", {{"domain", host}, {"err", saved.error()}});
        }
        table_->Put(host, *pair);
        backoff[i] = base::Duration::zero();
        // Even a certificate that is due at once is not ordered again at once.
        next[i] = clock::now() + timing_.FirstBackoff;
        log->Info("acme_cert_obtained", {{"domain", host}, {"not_after", (*pair)->NotAfter}});
        continue;
      }
      const base::Error err = got ? pair.error() : got.error();
      // With the default timing the waits run 2, 4, 8 and so on up to 256 minutes; the next
      // doubling, 512, is cut to 360, which is six hours. A success resets the sequence.
      backoff[i] = backoff[i] == base::Duration::zero()
                       ? timing_.FirstBackoff
                       : std::min<base::Duration>(backoff[i] * 2, timing_.MaxBackoff);
      next[i] = clock::now() + backoff[i];
      log->Error("acme_cert_failed",
                 {{"domain", host}, {"err", err}, {"retry_in", durationText(backoff[i])}});
    }
    if (worked) continue;
    // The floor of one millisecond keeps a tiny remainder from turning into a busy loop. A false
    // result from Sleep ends the loop.
    if (!co_await r->Sleep(std::max(wait, base::Duration(std::chrono::milliseconds(1))))) {
      co_return;
    }
  }
}

}  // namespace postern::certmanager
