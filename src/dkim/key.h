// DKIM keys: making one (RSA of 2048 bits, or Ed25519 as RFC 8463 adds),
// reading and writing its private half as PEM, the public half as the TXT
// record receivers look up, and the signature primitive of each algorithm.
// OpenSSL 3 underneath. A key is immutable once made and may be shared by
// any number of threads. Failures are error values; a private key's bytes
// never appear in one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct evp_pkey_st;

namespace postern::dkim {

enum class Algorithm { RSA, Ed25519 };

// "rsa" / "ed25519", as the configuration writes them.
std::string_view AlgorithmName(Algorithm a);
// "rsa-sha256" / "ed25519-sha256", the a= tag.
std::string_view SignatureAlgorithm(Algorithm a);
// "rsa" (or empty) and "ed25519", any case; else "unknown DKIM algorithm <q>".
base::Result<Algorithm> ParseAlgorithm(std::string_view name);

inline constexpr int kRSABits = 2048;
// Verifiers ignore shorter RSA keys (RFC 8301): such a file is refused.
inline constexpr int kMinRSABits = 1024;

class PrivateKey {
 public:
  // A new key from the system's random source. RSA takes a noticeable
  // fraction of a second: call it off the network thread.
  static base::Result<PrivateKey> Generate(Algorithm a);
  // A PEM private key (PKCS#8 or traditional RSA); other types and RSA keys
  // below kMinRSABits are refused.
  static base::Result<PrivateKey> FromPEM(std::string_view pem);

  Algorithm Kind() const { return kind_; }
  // The PKCS#8 PEM of the private key, for the key file only.
  base::Result<std::string> PEM() const;
  // The p= value: base64 of the DER public key (RSA) or of the raw 32-byte
  // key (Ed25519).
  std::string PublicKey() const;
  // "v=DKIM1; k=<rsa|ed25519>; p=<PublicKey>".
  std::string DNSRecord() const;
  // The signature over data as the algorithm defines it: RSASSA-PKCS1-v1_5
  // with SHA-256 over data for RSA; Ed25519 over the SHA-256 digest of data
  // for ed25519-sha256.
  base::Result<std::string> Sign(std::string_view data) const;

 private:
  friend struct KeyAccess;
  PrivateKey(std::shared_ptr<evp_pkey_st> key, Algorithm kind)
      : key_(std::move(key)), kind_(kind) {}
  std::shared_ptr<evp_pkey_st> key_;
  Algorithm kind_ = Algorithm::RSA;
};

// Base64 without line breaks, and back (blanks ignored; nullopt-free: an
// invalid text is an error).
std::string Base64(std::string_view bytes);
base::Result<std::string> DecodeBase64(std::string_view text);
// SHA-256 of data, raw.
std::string SHA256(std::string_view data);

// A TXT record's text in the strings DNS carries, at most 255 bytes each.
std::vector<std::string> SplitTXT(std::string_view record);
// The record as a zone file or a DNS provider's form takes it: unchanged
// when it fits one string, else each string in double quotes, separated by
// a blank.
std::string TXTZoneText(std::string_view record);

}  // namespace postern::dkim
