// The certificate manager: server TLS settings for STARTTLS, the
// implicit-TLS listener and the console's HTTPS, from two PEM files (hot
// reloaded by a polling task) or from an ACME authority (http-01, answered by
// the manager's own challenge listener). New does no network I/O and binds
// nothing, so trial compiles may build managers and drop them. Handshakes
// only read certificates held in memory. All methods are thread-safe; Start
// and Stop block briefly and belong off the network thread (or before it
// runs). Failures are error values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace boost::asio::ssl {
class context;
}

namespace postern::base {
class Context;
class Logger;
}  // namespace postern::base

namespace postern::certmanager {

struct Options {
  std::string Mode;  // "file" or "letsencrypt"; trimmed, lower-cased, empty = "file"
  std::string FileCertFile;
  std::string FileKeyFile;
  bool FileReloadOnChange = false;
  base::Duration FilePollInterval{0};  // zero or negative: 60 s
  std::string ACMEEmail;
  std::string ACMEDirectoryURL;  // empty: the authority's production directory
  bool ACMEStaging = false;      // wins over ACMEDirectoryURL
  std::string ACMECertStore;
  std::vector<std::string> ACMEDomains;
  std::string ACMEChallenge;  // "http-01" or empty
  std::string ACMEHTTPListen;
};

// What the console's certificate page shows.
struct Snapshot {
  std::string Mode;
  std::string Subject;
  std::vector<std::string> SANs;
  base::Time NotBefore;
  base::Time NotAfter;
  base::Duration Remaining{0};  // negative once expired; zero when NotAfter is zero
  base::Time LastReload;
  std::string LastReloadErr;
  std::string LastACMEInfo;
  std::string Challenge;
  bool Staging = false;
  std::string ACMHTTPListen;
  std::string DirectoryURL;
  std::string Email;
  std::string CertStore;
};

// The authority's directories; the mode "letsencrypt" is named after it.
inline constexpr const char* kProductionDirectoryURL =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kStagingDirectoryURL =
    "https://acme-staging-v02.api.letsencrypt.org/directory";

// A certificate source. Reload blocks on file I/O in file mode.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string Mode() const = 0;
  virtual base::Status Reload(base::Context* ctx) = 0;
  virtual certmanager::Snapshot Snapshot() const = 0;
  virtual std::shared_ptr<boost::asio::ssl::context> TLSConfig() const = 0;
};

class ChallengeHandler;
class acmeSource;
class runner;

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::string Mode() const;
  // File mode: a new settings record per call, each serving the newest
  // certificate. ACME mode: the same record every time.
  std::shared_ptr<boost::asio::ssl::context> TLSConfig() const;
  certmanager::Snapshot Snapshot() const;
  // Reloads the source (file mode reads both files: call it off the network
  // thread). Logs "cert_reload_ok" or "cert_reload_failed".
  base::Status Reload(base::Context& ctx);
  base::Status Reload();

  // Starts the polling task (file mode with reload_on_change) or the
  // challenge listener and the background issuance (ACME mode), on a
  // thread of the manager's own. ctx bounds the polling task; it must
  // outlive the manager's Stop. Starting a started manager does nothing.
  base::Status Start(base::Context& ctx);
  // Ends what Start began; waits for the polling task and up to 5 s for the
  // challenge listener. A stopped manager may be started again.
  void Stop();

  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }
  base::Duration PollInterval() const { return pollInterval_; }
  bool ReloadOnChange() const { return reloadOnChange_; }
  // Looks at the files the polling task has taken since the manager was
  // made, and whether the task runs (tests wait on these, not on the clock).
  uint64_t Polls() const { return polls_.load(std::memory_order_acquire); }
  bool Polling() const { return polling_.load(std::memory_order_acquire); }
  const std::string& ACMEHTTPListen() const { return acmeHTTPListen_; }
  // The http-01 handler, also what the challenge listener serves; null in
  // file mode.
  std::shared_ptr<ChallengeHandler> ACMEChallenge() const { return acmeChallenge_; }

 private:
  friend base::Result<std::shared_ptr<Manager>> New(base::Logger* log, Options opts);
  friend class runner;
  Manager() = default;

  base::Logger* log_ = nullptr;
  std::shared_ptr<Source> src_;
  std::shared_ptr<acmeSource> acme_;  // src_ in ACME mode
  std::string certFile_;
  std::string keyFile_;
  base::Duration pollInterval_{0};
  bool reloadOnChange_ = false;
  std::atomic<uint64_t> polls_{0};
  std::atomic<bool> polling_{false};
  std::shared_ptr<ChallengeHandler> acmeChallenge_;
  std::string acmeHTTPListen_;

  // The running tasks (polling, challenge listener, issuance) and their
  // thread; null while stopped. Guarded by lifeMu_.
  std::mutex lifeMu_;
  std::unique_ptr<runner> running_;
};

// Builds a manager (not started). log may be null: the process default
// logger is used then. File mode loads the pair at once and fails with the
// load's error; ACME mode creates the cache directory ("acme: mkdir
// cert_store: <cause>") and needs one usable host name ("acme: no valid
// hostnames in tls.domains").
base::Result<std::shared_ptr<Manager>> New(base::Logger* log, Options opts);

}  // namespace postern::certmanager
