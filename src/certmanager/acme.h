// The ACME source: certificates for a fixed list of host names, obtained
// eagerly in the background once the manager starts, kept in cert_store and
// renewed at two thirds of their lifetime, with back-off after failures.
// A handshake never waits for an issuance: it gets the certificate held in
// memory for its server name (the first listed name when it sent none) or
// fails at once. Building does no network I/O and binds nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "certmanager/acmeclient.h"
#include "certmanager/keypair.h"
#include "certmanager/manager.h"
#include "certmanager/store.h"

namespace postern::base {
class Logger;
}

namespace postern::certmanager {

class ChallengeHandler;
class runner;

// The certificates in memory for one cache folder. Shared by every source
// built on the same folder, so TLS settings handed out by an earlier
// configuration (the implicit-TLS listener keeps its own) still serve the
// certificates a later one renews.
class certTable {
 public:
  static std::shared_ptr<certTable> For(const std::string& dir);
  std::shared_ptr<const KeyPair> Get(const std::string& host) const;
  void Put(const std::string& host, std::shared_ptr<const KeyPair> pair);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const KeyPair>, std::less<>> certs_;
};

// The environment variable naming a PEM file of extra roots the ACME client
// trusts besides the system's (a test authority); unset in production.
inline constexpr const char* kExtraRootEnv = "POSTERN_ACME_EXTRA_ROOT";

class acmeSource final : public Source, public std::enable_shared_from_this<acmeSource> {
 public:
  struct Timing {
    base::Duration FirstBackoff{std::chrono::minutes(2)};
    base::Duration MaxBackoff{std::chrono::hours(6)};
    base::Duration MaxSleep{std::chrono::hours(12)};  // look again at least this often
  };
  // Makes the doer (the HTTPS client, or a fake in tests); it may read the
  // extra root file (empty: none).
  using DoerFactory =
      std::function<base::Result<std::shared_ptr<httpDoer>>(const std::string& extraRootFile)>;

  // Creates cert_store (0700) and the one settings record. Errors:
  // "acme: mkdir cert_store: <cause>", "acme: no valid hostnames in tls.domains".
  static base::Result<std::shared_ptr<acmeSource>> New(const Options& opts);

  std::string Mode() const override { return "letsencrypt"; }
  base::Status Reload(base::Context* ctx) override;
  certmanager::Snapshot Snapshot() const override;
  std::shared_ptr<boost::asio::ssl::context> TLSConfig() const override { return tlsCfg_; }

  std::shared_ptr<ChallengeHandler> Challenges() const { return challenges_; }
  const std::vector<std::string>& Hosts() const { return doms_; }
  const std::vector<std::string>& Skipped() const { return skipped_; }

  // Before the loop: the cache folder, the account key, the cached
  // certificates into memory and the HTTPS client with its extra root.
  // Blocks on the disk.
  base::Status Prepare(base::Logger& log);
  // Starts issuance and renewal on r's loop.
  void Launch(runner& r, base::Logger& log);

  void SetDoerFactory(DoerFactory f) { doerFactory_ = std::move(f); }
  void SetTiming(Timing t) { timing_ = t; }

 private:
  acmeSource() = default;
  boost::asio::awaitable<void> renewLoop(runner* r, base::Logger* log,
                                         std::shared_ptr<httpDoer> doer);

  std::string email_;
  std::string store_;
  bool staging_ = false;
  std::vector<std::string> doms_;
  std::vector<std::string> skipped_;  // entries that are no host names
  std::string dirURL_;
  std::string httpAddr_;
  mutable std::mutex mu_;
  std::string lastInfo_;

  std::shared_ptr<ChallengeHandler> challenges_;
  std::shared_ptr<certTable> table_;
  std::shared_ptr<boost::asio::ssl::context> tlsCfg_;
  std::unique_ptr<certStore> cache_;
  DoerFactory doerFactory_;
  Timing timing_;
  // Filled by Prepare for the loop.
  PKey accountKey_;
  std::shared_ptr<httpDoer> doer_;
};

// The production doer: HTTPS with the system's roots plus the roots in
// extraRootFile (none when empty). Reads that file.
base::Result<std::shared_ptr<httpDoer>> newHTTPSDoer(const std::string& extraRootFile);

}  // namespace postern::certmanager
