// DKIM keys on OpenSSL 3; see key.h. OpenSSL's error queue is read into the
// error text and cleared, so one failure never shows up in another's report.
#include "dkim/key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "base/quote.h"
#include "base/sslerror.h"

namespace postern::dkim {

namespace {

// The first queued OpenSSL reason, or what, and an empty queue after.
base::Error sslError(std::string_view what) {
  const std::string why = base::SSLErrorText(base::SSLQueued::First);
  return base::Error(std::string(what) + (why.empty() ? "" : ": " + why));
}

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

}  // namespace

// Builds a key once its type is known.
struct KeyAccess {
  static PrivateKey Make(std::shared_ptr<EVP_PKEY> key, Algorithm a) { return PrivateKey(std::move(key), a); }
};

namespace {

base::Result<PrivateKey> checked(std::shared_ptr<EVP_PKEY> key) {
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA: {
      const int bits = EVP_PKEY_get_bits(key.get());
      if (bits < kMinRSABits) {
        return base::Fail("RSA key of " + std::to_string(bits) + " bits is too short (" +
                          std::to_string(kMinRSABits) + " at least)");
      }
      return KeyAccess::Make(std::move(key), Algorithm::RSA);
    }
    case EVP_PKEY_ED25519:
      return KeyAccess::Make(std::move(key), Algorithm::Ed25519);
    default:
      return base::Fail("not an RSA or Ed25519 private key");
  }
}

}  // namespace

std::string_view AlgorithmName(Algorithm a) {
  return a == Algorithm::Ed25519 ? "ed25519" : "rsa";
}

std::string_view SignatureAlgorithm(Algorithm a) {
  return a == Algorithm::Ed25519 ? "ed25519-sha256" : "rsa-sha256";
}

base::Result<Algorithm> ParseAlgorithm(std::string_view name) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  if (n.empty() || n == "rsa") return Algorithm::RSA;
  if (n == "ed25519") return Algorithm::Ed25519;
  return base::Fail("unknown DKIM algorithm " + base::Quote(std::string(name)));
}

base::Result<PrivateKey> PrivateKey::Generate(Algorithm a) {
  EVP_PKEY* key = a == Algorithm::Ed25519
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRSABits));
  if (key == nullptr) return std::unexpected(sslError("generate key"));
  return PrivateKey(own(key), a);
}

base::Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(sslError("read key"));
  // An empty passphrase callback: an encrypted key fails instead of
  // prompting on a terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (key == nullptr) return std::unexpected(sslError("read key: no PEM private key"));
  return checked(own(key));
}

base::Result<std::string> PrivateKey::PEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return std::unexpected(sslError("write key"));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(len));
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return out;
}

std::string PrivateKey::PublicKey() const {
  std::string raw;
  if (kind_ == Algorithm::Ed25519) {
    size_t len = 0;
    EVP_PKEY_get_raw_public_key(key_.get(), nullptr, &len);
    raw.resize(len);
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
    raw.resize(len);
  } else {
    // SubjectPublicKeyInfo, as published in practice and accepted by every
    // verifier (the RFC's own example record has this form).
    const int len = i2d_PUBKEY(key_.get(), nullptr);
    if (len > 0) {
      raw.resize(static_cast<size_t>(len));
      auto* p = reinterpret_cast<unsigned char*>(raw.data());
      i2d_PUBKEY(key_.get(), &p);
    }
  }
  return Base64(raw);
}

std::string PrivateKey::DNSRecord() const {
  return "v=DKIM1; k=" + std::string(AlgorithmName(kind_)) + "; p=" + PublicKey();
}

base::Result<std::string> PrivateKey::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return std::unexpected(sslError("sign"));
  std::string digest;
  const EVP_MD* md = EVP_sha256();
  if (kind_ == Algorithm::Ed25519) {
    // ed25519-sha256 signs the hash, with pure Ed25519 (no digest of its own).
    digest = SHA256(data);
    data = digest;
    md = nullptr;
  }
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()) != 1) {
    return std::unexpected(sslError("sign"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return std::unexpected(sslError("sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1) {
    return std::unexpected(sslError("sign"));
  }
  sig.resize(len);
  return sig;
}

std::string Base64(std::string_view bytes) { return base::EncodeBase64(bytes); }

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  for (const char c : text) {
    if (!base::IsSpace(c)) clean += c;
  }
  auto out = base::DecodeBase64(clean);
  if (!out) return base::Fail("invalid base64");
  return std::move(*out);
}

std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             EVP_sha256(), nullptr);
  out.resize(len);
  return out;
}

std::vector<std::string> SplitTXT(std::string_view record) {
  std::vector<std::string> out;
  for (size_t i = 0; i < record.size(); i += 255) out.emplace_back(record.substr(i, 255));
  if (out.empty()) out.emplace_back();
  return out;
}

std::string TXTZoneText(std::string_view record) {
  const auto strings = SplitTXT(record);
  if (strings.size() == 1) return strings.front();
  std::string out;
  for (const auto& s : strings) {
    if (!out.empty()) out += ' ';
    out += '"' + s + '"';
  }
  return out;
}

}  // namespace postern::dkim
