// The certificate manager: the server-side TLS settings for STARTTLS, the
// implicit-TLS listener and the console's HTTPS, built from a certificate
// chain and key in two PEM files. New loads and checks the pair at once, so
// a configuration with unreadable certificates does not compile; errors are
// values. TLSConfig, Start and Stop are safe to call from any one task.
#pragma once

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
  std::string ACMEDirectoryURL;
  bool ACMEStaging = false;
  std::string ACMECertStore;
  std::vector<std::string> ACMEDomains;
  std::string ACMEChallenge;
  std::string ACMEHTTPListen;
};

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // "file" (the only source built so far).
  const std::string& Mode() const { return mode_; }
  // Server TLS settings: minimum TLS 1.2, the loaded chain and key.
  std::shared_ptr<boost::asio::ssl::context> TLSConfig() const { return tls_; }
  // Starts background work (none yet in this build) and may be called again
  // after Stop.
  base::Status Start(base::Context& ctx);
  void Stop();

  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }
  base::Duration PollInterval() const { return poll_interval_; }
  bool ReloadOnChange() const { return reload_on_change_; }

 private:
  friend base::Result<std::shared_ptr<Manager>> New(base::Logger* log, Options opts);
  Manager() = default;

  base::Logger* log_ = nullptr;
  std::string mode_;
  std::string cert_file_;
  std::string key_file_;
  base::Duration poll_interval_{0};
  bool reload_on_change_ = false;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// Builds a manager (not started). log may be null: the process default
// logger is used then.
base::Result<std::shared_ptr<Manager>> New(base::Logger* log, Options opts);

}  // namespace postern::certmanager
