// The ACME cache in cert_store: one folder per authority (named after its
// directory's host and port, so staging certificates are never served once
// production is configured), holding the account key and one file per host
// name with the certificate's private key followed by its chain. Folders are
// 0700, files 0600, every write atomic (temp file, fsync, rename). All
// functions block on the disk: call them from the blocking pool or before
// the loops run. Failures are error values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "certmanager/jose.h"
#include "certmanager/keypair.h"

namespace postern::certmanager {

class certStore {
 public:
  certStore(const std::string& root, std::string_view directoryURL);

  const std::string& Dir() const { return dir_; }
  // Creates the authority's folder (0700) when missing.
  base::Status Ensure() const;
  // The account key, made and saved on first use.
  base::Result<PKey> AccountKey() const;
  // The cached pair for host; an error that IsNotExist when there is none.
  base::Result<std::shared_ptr<const KeyPair>> Load(const std::string& host) const;
  base::Status Save(const std::string& host, std::string_view keyPEM,
                    std::string_view chainPEM) const;

  // "acme-v02.api.letsencrypt.org", "127.0.0.1_14000": the folder name.
  static std::string FolderName(std::string_view directoryURL);

 private:
  std::string path(const std::string& host) const;
  std::string dir_;
};

}  // namespace postern::certmanager
