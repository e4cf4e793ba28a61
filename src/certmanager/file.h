// The file source: a certificate chain and key from two PEM files, held in
// memory and handed to every handshake under a read lock. A reload reads
// and checks the files before it takes the lock, so handshakes never wait
// on the disk; a failed reload keeps the previous pair in service and
// records the error for the snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "certmanager/keypair.h"
#include "certmanager/manager.h"

namespace postern::certmanager {

class fileSource final : public Source,
                         public CertPicker,
                         public std::enable_shared_from_this<fileSource> {
 public:
  // Loads the pair at once; its error is returned unchanged.
  static base::Result<std::shared_ptr<fileSource>> New(std::string certFile, std::string keyFile);

  std::string Mode() const override { return "file"; }
  base::Status Reload(base::Context* ctx) override;
  certmanager::Snapshot Snapshot() const override;
  std::shared_ptr<boost::asio::ssl::context> TLSConfig() const override;
  // Every handshake gets the current pair, whatever name it asked for.
  std::shared_ptr<const KeyPair> Pick(std::string_view serverName) const override;

 private:
  fileSource(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}
  base::Status load();

  const std::string certFile_;
  const std::string keyFile_;
  std::mutex loadMu_;  // one load at a time, so the last one read wins
  mutable std::shared_mutex mu_;
  std::shared_ptr<const KeyPair> cert_;
  base::Time lastLoad_;
  std::string lastErr_;
};

// NotAfter - now, saturated instead of overflowing for far-off dates.
base::Duration remainingUntil(const base::Time& notAfter, const base::Time& now);

}  // namespace postern::certmanager
