// Key pairs, leaf descriptions and server TLS settings; see keypair.h. The
// certificate callback is OpenSSL's cert_cb, which runs after the
// ClientHello is read and before the cipher is chosen, so the pair it sets
// decides the handshake for both TLS 1.2 and 1.3.
#include "certmanager/keypair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "base/fs.h"
#include "base/sslerror.h"

namespace postern::certmanager {

namespace ssl = boost::asio::ssl;

namespace {

// Falls back to the given words when OpenSSL left no error text, so a message does not end in an
// empty reason.
std::string sslReason(std::string_view fallback) {
  std::string why = base::SSLErrorText();
  return why.empty() ? std::string(fallback) : why;
}

void freeChain(stack_st_X509* chain) { sk_X509_pop_free(chain, X509_free); }

base::Result<base::Time> asTime(const ASN1_TIME* t) {
  struct tm parts {};
  // Null is tested first because ASN1_TIME_to_tm takes a null time to mean the current time, which
  // would pass for a real validity date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
    ERR_clear_error();
    return base::Fail("tls: certificate has an unreadable validity time");
  }
  base::Time out;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  out.unix_seconds = static_cast<int64_t>(timegm(&parts));
  return out;
}

// The settings record and the picker it consults, kept alive together.
struct ServerSettings {
  ssl::context Context{ssl::context::tls_server};
  std::shared_ptr<const CertPicker> Picker;
};

// OpenSSL calls this with the raw picker pointer registered in NewServerContext. Returning 1 lets
// the handshake go on, 0 ends it with an alert.
int pickCertificate(SSL* s, void* arg) {
  const auto* picker = static_cast<const CertPicker*>(arg);
  const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
  // The local shared_ptr keeps the pair alive through this call even if a reload replaces it
  // meanwhile.
  const auto pair = picker->Pick(sni != nullptr ? std::string_view(sni) : std::string_view());
  if (!pair) return 0;
  // The final 1 lets this pair replace one already set on the connection. OpenSSL takes its own
  // references, so the local pair may go when the function returns.
  if (SSL_use_cert_and_key(s, pair->Leaf.get(), pair->Key.get(), pair->Intermediates.get(), 1) !=
      1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

}  // namespace

base::Result<std::shared_ptr<const KeyPair>> ParseKeyPair(std::string_view chainPEM,
                                                          std::string_view keyPEM,
                                                          const std::string& certName,
                                                          const std::string& keyName) {
  // The loop below tells the end of the chain by the newest queued error, so leftovers from
  // earlier calls on this thread are cleared first.
  ERR_clear_error();
  auto pair = std::make_shared<KeyPair>();
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())), BIO_free);
  // Starts as an empty stack, not null, so the pushes below have a target and a file with a lone
  // leaf gives an empty chain.
  pair->Intermediates.reset(sk_X509_new_null(), freeChain);
  while (true) {
    X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // The end of the text ends the chain; anything else (a truncated or
      // garbled block) refuses the whole file rather than serve half a chain.
      const unsigned long err = ERR_peek_last_error();
      // Text without any certificate stops with the same "no start line" error, so the leaf must
      // exist before it counts as a normal end. With two certificates, the first read fills Leaf,
      // the second goes on the stack and the third fails here and leaves the loop.
      if (pair->Leaf && ERR_GET_LIB(err) == ERR_LIB_PEM &&
          ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return base::Fail("tls: load certificate " + certName + ": " +
                        sslReason("no certificate found"));
    }
    if (!pair->Leaf) {
      pair->Leaf.reset(cert, X509_free);
    } else {
      // The stack now owns the certificate, and freeChain releases it with the rest.
      sk_X509_push(pair->Intermediates.get(), cert);
    }
  }

  std::unique_ptr<BIO, decltype(&BIO_free)> keyText(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    return base::Fail("tls: load private key " + keyName + ": " + sslReason("no key found"));
  }
  // Owned before the match check, so the mismatch return frees the key.
  pair->Key = PKey(key, EVP_PKEY_free);
  // Compares the leaf's public key with the private key's public half. Without it a mixed-up pair
  // would be accepted here and fail only at handshakes.
  if (X509_check_private_key(pair->Leaf.get(), key) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key " + keyName + " does not match certificate " + certName);
  }
  auto notBefore = asTime(X509_get0_notBefore(pair->Leaf.get()));
  if (!notBefore) return std::unexpected(notBefore.error());
  auto notAfter = asTime(X509_get0_notAfter(pair->Leaf.get()));
  if (!notAfter) return std::unexpected(notAfter.error());
  pair->NotBefore = *notBefore;
  pair->NotAfter = *notAfter;
  return pair;
}

base::Result<std::shared_ptr<const KeyPair>> LoadKeyPairFiles(const std::string& certFile,
                                                              const std::string& keyFile) {
  // The certificate is read first, so when both files are unreadable its error is the one
  // reported.
  auto chain = base::ReadFile(certFile);
  if (!chain) return std::unexpected(chain.error());
  auto key = base::ReadFile(keyFile);
  if (!key) return std::unexpected(key.error());
  return ParseKeyPair(*chain, *key, certFile, keyFile);
}

base::Result<LeafInfo> DescribeLeaf(const x509_st* leaf) {
  // fileSource::Snapshot passes null when it holds no pair, and this turns that into an ordinary
  // error.
  if (leaf == nullptr) return base::Fail("tls: no certificate loaded");
  LeafInfo info;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(leaf), 0, XN_FLAG_RFC2253) < 0) {
    return base::Fail("tls: cannot print certificate subject: " + sslReason("unknown error"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  info.Subject.assign(data, static_cast<std::size_t>(n));

  // Null means there is no usable SAN extension; the list then stays empty and the description
  // goes on.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    std::vector<std::string> emails;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      // Other kinds, such as IP addresses, are left out of the list.
      if (gn->type != GEN_DNS && gn->type != GEN_EMAIL) continue;
      const ASN1_IA5STRING* s = gn->type == GEN_DNS ? gn->d.dNSName : gn->d.rfc822Name;
      std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
      (gn->type == GEN_DNS ? info.SANs : emails).push_back(std::move(text));
    }
    // The strings were copied out above, so the decoded names can go.
    GENERAL_NAMES_free(names);
    info.SANs.insert(info.SANs.end(), emails.begin(), emails.end());
  }
  // Drops whatever the SAN lookup may have queued, so it cannot surface as the reason for a later
  // failure on this thread.
  ERR_clear_error();
  auto notBefore = asTime(X509_get0_notBefore(leaf));
  if (!notBefore) return std::unexpected(notBefore.error());
  auto notAfter = asTime(X509_get0_notAfter(leaf));
  if (!notAfter) return std::unexpected(notAfter.error());
  info.NotBefore = *notBefore;
  info.NotAfter = *notAfter;
  return info;
}

base::Result<std::shared_ptr<ssl::context>> NewServerContext(
    std::shared_ptr<const CertPicker> picker) {
  std::shared_ptr<ServerSettings> settings;
  try {
    settings = std::make_shared<ServerSettings>();
  } catch (const std::exception& e) {
    // Asio throws when OpenSSL cannot even create a context.
    return base::Fail(std::string("tls: ") + e.what());
  }
  SSL_CTX* native = settings->Context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return base::Fail("tls: cannot set minimum version: " + sslReason("unknown error"));
  }
  // Stored before the callback is registered: the callback gets only a raw pointer, and this
  // member is what keeps its target alive.
  settings->Picker = std::move(picker);
  SSL_CTX_set_cert_cb(native, pickCertificate, const_cast<CertPicker*>(settings->Picker.get()));
  // The result points at Context but shares ownership of the whole record, so holding the context
  // also holds the picker.
  return std::shared_ptr<ssl::context>(settings, &settings->Context);
}

}  // namespace postern::certmanager
