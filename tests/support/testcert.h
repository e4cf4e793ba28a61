// Throw-away certificates for TLS tests, made to order in memory with
// OpenSSL (EC P-256: subject, SANs, validity, issuer), a server context that
// uses one with the same minimum version as production (TLS 1.2), and a
// handshake over a BIO pair that tells which certificate a client was shown.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace postern::testing {

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

struct Shape {
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "mx.example.test"}};
  std::vector<std::string> dns;
  std::vector<std::string> emails;
  std::string rawSAN;           // OpenSSL's "DNS:a,email:b" form; wins over dns and emails
  long notBeforeOffset = -60;   // seconds from now
  long notAfterOffset = 86400;  // seconds from now
  long serial = 1;
};

struct TestCert {
  std::string certPEM;
  std::string keyPEM;
};

// A certificate for shape, signed by issuerKey (self-signed when null).
inline TestCert MakeCert(const Shape& shape, EVP_PKEY* issuerKey = nullptr,
                     const std::string& issuerCN = "") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), shape.serial);
  X509_gmtime_adj(X509_getm_notBefore(x), shape.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(x), shape.notAfterOffset);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : shape.subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  if (issuerKey == nullptr) {
    X509_set_issuer_name(x, name);
  } else {
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(issuerCN.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
  }
  std::string san;
  for (const auto& d : shape.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& e : shape.emails) san += (san.empty() ? "" : ",") + std::string("email:") + e;
  if (!shape.rawSAN.empty()) san = shape.rawSAN;
  if (!san.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCert out{bioText(cb), bioText(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

inline TestCert MakeCert(const std::string& cn) {
  Shape shape;
  shape.subject = {{"CN", cn}};
  return MakeCert(shape);
}

// The result of one handshake: the subject CN the client saw, or empty when
// the handshake failed.
inline std::string HandshakeCN(SSL_CTX* serverCtx, const std::string& sni = "",
                               int maxVersion = TLS1_3_VERSION) {
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(clientCtx, maxVersion);
  SSL_CTX_set_security_level(clientCtx, 0);
  SSL* client = SSL_new(clientCtx);
  SSL* server = SSL_new(serverCtx);
  if (!sni.empty()) SSL_set_tlsext_host_name(client, sni.c_str());
  BIO *cbio = nullptr, *sbio = nullptr;
  BIO_new_bio_pair(&cbio, 0, &sbio, 0);
  SSL_set_bio(client, cbio, cbio);
  SSL_set_bio(server, sbio, sbio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool clientDone = false, serverDone = false, failed = false;
  for (int round = 0; round < 20 && !(clientDone && serverDone) && !failed; ++round) {
    if (!clientDone) {
      const int r = SSL_do_handshake(client);
      clientDone = r == 1;
      if (r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) failed = true;
    }
    if (!serverDone) {
      const int r = SSL_do_handshake(server);
      serverDone = r == 1;
      if (r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ) failed = true;
    }
  }
  std::string cn;
  if (clientDone && serverDone) {
    if (X509* seen = SSL_get1_peer_certificate(client)) {
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(seen), NID_commonName, buf, sizeof buf);
      cn = buf;
      X509_free(seen);
    }
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(clientCtx);
  return cn;
}

// A self-signed certificate for cn, valid for a day.
inline TestCert MakeSelfSigned(const std::string& cn = "mx.example") { return MakeCert(cn); }

inline std::shared_ptr<boost::asio::ssl::context> ServerContext(const TestCert& cert) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain(boost::asio::buffer(cert.certPEM));
  ctx->use_private_key(boost::asio::buffer(cert.keyPEM), ssl::context::pem);
  return ctx;
}

}  // namespace postern::testing
