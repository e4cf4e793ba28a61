// TLS material shared by both certificate sources: a parsed chain with its
// private key (checked to belong to the leaf), what the console shows about
// the leaf, and server TLS settings whose per-handshake callback asks a
// picker for the pair to present. A KeyPair never changes once built, so a
// handshake may use it without a lock; failures are error values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "certmanager/jose.h"

struct x509_st;
struct stack_st_X509;

namespace boost::asio::ssl {
class context;
}

namespace postern::certmanager {

struct KeyPair {
  std::shared_ptr<x509_st> Leaf;
  std::shared_ptr<stack_st_X509> Intermediates;  // the chain after the leaf
  PKey Key;
  base::Time NotBefore;
  base::Time NotAfter;
};

// Parses a PEM chain (leaf first; blocks of other kinds are skipped) and a
// PEM private key. certName and keyName only label the errors:
// "tls: load certificate <cert>: …", "tls: load private key <key>: …",
// "tls: private key <key> does not match certificate <cert>".
base::Result<std::shared_ptr<const KeyPair>> ParseKeyPair(std::string_view chainPEM,
                                                          std::string_view keyPEM,
                                                          const std::string& certName,
                                                          const std::string& keyName);
// Reads both files and parses them (blocking file I/O).
base::Result<std::shared_ptr<const KeyPair>> LoadKeyPairFiles(const std::string& certFile,
                                                              const std::string& keyFile);

// The leaf as people read it: subject in RFC 2253 form, the DNS names then
// the e-mail addresses of its SANs, validity in UTC.
struct LeafInfo {
  std::string Subject;
  std::vector<std::string> SANs;
  base::Time NotBefore;
  base::Time NotAfter;
};
base::Result<LeafInfo> DescribeLeaf(const x509_st* leaf);

// Chooses the pair for one handshake from its server name (empty when the
// client sent none). Runs on the handshake's thread: in memory only, no I/O,
// no waiting. Null refuses the handshake.
class CertPicker {
 public:
  virtual ~CertPicker() = default;
  virtual std::shared_ptr<const KeyPair> Pick(std::string_view serverName) const = 0;
};

// Server TLS settings: TLS 1.2 at least, everything else OpenSSL's default,
// and a certificate callback that asks picker at every handshake. The
// settings keep picker alive for as long as anyone holds them.
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerContext(
    std::shared_ptr<const CertPicker> picker);

}  // namespace postern::certmanager
