// JOSE and PKCS#10 helpers for the ACME client; see jose.h. Every OpenSSL
// object is owned by a unique_ptr so that early returns leak nothing.
#include "certmanager/jose.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "base/base64.h"
#include "base/sslerror.h"

namespace postern::certmanager {

namespace {

// The free function is a template argument, so the deleter holds no state and the unique_ptr needs
// no function pointer at run time.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Deleter wants a function of one argument, so this wrapper fixes the element destructor. It frees
// the extensions as well as the stack.
void extensionsFree(STACK_OF(X509_EXTENSION) * exts) {
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}
using ExtsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<STACK_OF(X509_EXTENSION), extensionsFree>>;

// The newest OpenSSL error as text, prefixed; the error queue is cleared.
std::unexpected<base::Error> sslFail(std::string_view what) {
  const std::string why = base::SSLErrorText();
  return base::Fail("acme: " + std::string(what) + (why.empty() ? "" : ": " + why));
}

// Takes over the caller's reference: the key must not be freed separately afterwards.
PKey own(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO is alive.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The 32-byte big-endian form of a P-256 coordinate or signature half.
base::Result<std::string> fixed32(const BIGNUM* n) {
  std::string out(32, '\0');
  // The padding matters: about one value in 256 has a zero top byte and would otherwise come out
  // as 31 bytes or fewer. The number 1 becomes 31 zero bytes and then 01. A number too large for
  // 32 bytes returns -1 and ends in the error.
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    return sslFail("number does not fit 32 bytes");
  }
  return out;
}

base::Result<std::string> coordinate(const PKey& key, const char* param) {
  BIGNUM* raw = nullptr;
  // With raw null on entry, OpenSSL allocates the number and leaves it to the caller, hence the
  // BNPtr right after.
  if (EVP_PKEY_get_bn_param(key.get(), param, &raw) != 1) return sslFail("read EC public key");
  BNPtr n(raw);
  return fixed32(n.get());
}

}  // namespace

std::string Base64URL(std::string_view data) { return base::EncodeBase64URL(data); }

base::Result<std::string> DecodeBase64URL(std::string_view text) {
  auto out = base::DecodeBase64URL(text);
  if (!out) return base::Fail("acme: base64url text is malformed");
  return std::move(*out);
}

base::Result<PKey> GenerateP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return sslFail("generate P-256 key");
  return own(key);
}

base::Result<PKey> ParsePrivateKeyPEM(std::string_view pem) {
  // The BIO reads the caller's bytes in place without copying them, which is fine because it does
  // not outlive this call.
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return sslFail("read key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return sslFail("parse private key");
  return own(key);
}

base::Result<std::string> PrivateKeyPEM(const PKey& key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslFail("encode private key");
  }
  return bioText(bio.get());
}

base::Result<std::string> JWK(const PKey& key) {
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return base::Fail("acme: not an EC key");
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return std::unexpected(x.error());
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return std::unexpected(y.error());
  // Each coordinate is exactly 32 bytes, so x and y are 43 characters each. Thumbprint hashes this
  // very text, so a changed order or an added blank would change the account's thumbprint.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64URL(*x) + R"(","y":")" + Base64URL(*y) +
         "\"}";
}

base::Result<std::string> Thumbprint(const PKey& key) {
  auto jwk = JWK(key);
  if (!jwk) return jwk;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  // EVP_Digest sets n to the 32 bytes SHA-256 yields; the buffer is larger, so only the first n
  // bytes are encoded, giving 43 characters.
  if (EVP_Digest(jwk->data(), jwk->size(), digest.data(), &n, EVP_sha256(), nullptr) != 1) {
    return sslFail("hash JWK");
  }
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest.data()), n));
}

base::Result<std::string> SignJWS(const PKey& key, std::string_view protectedHeader,
                                  std::string_view payload) {
  const std::string prot = Base64URL(protectedHeader);
  const std::string body = Base64URL(payload);
  // The signature covers the encoded texts, not the raw JSON, so the same two strings must go into
  // the result below. An empty payload signs the header followed by a bare dot.
  const std::string input = prot + "." + body;
  MDCtxPtr md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The call with a null output only asks how much room a signature may need; nothing is signed
  // yet.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return sslFail("sign request");
  }
  std::string der(len, '\0');
  // Sets len to the real length. DER signatures vary in size and can be shorter than the room
  // reserved, so the decoding below goes by len and not by der.size().
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return sslFail("sign request");
  }
  // JWS wants the two 32-byte halves side by side, not OpenSSL's DER.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i moves the pointer it is given, so it gets p rather than the string's own pointer.
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return sslFail("decode signature");
  // The get0 calls lend pointers owned by sig, so r and s are not freed here.
  auto r = fixed32(ECDSA_SIG_get0_r(sig.get()));
  if (!r) return r;
  auto s = fixed32(ECDSA_SIG_get0_s(sig.get()));
  if (!s) return s;
  // Plain joining is enough because base64url text holds nothing that JSON must escape. The two
  // halves make 64 bytes, or 86 characters.
  std::string out = "{\"protected\":\"" + prot + "\",\"payload\":\"" + body +
                    "\",\"signature\":\"" + Base64URL(*r + *s) + "\"}";
  return out;
}

base::Result<std::string> CertificateRequestDER(const PKey& key,
                                                const std::vector<std::string>& names) {
  // The subject below reads names[0], so an empty list must stop here.
  if (names.empty()) return base::Fail("acme: certificate request without names");
  ReqPtr req(X509_REQ_new());
  // Version 0 is how PKCS#10 writes version 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return sslFail("make request");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The first -1 makes OpenSSL measure the name up to its terminating zero, hence c_str().
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1,
                                 0) != 1) {
    return sslFail("set request subject");
  }
  NamesPtr sans(GENERAL_NAMES_new());
  for (const std::string& name : names) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return sslFail("encode name");
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      // Until GENERAL_NAME_set0_value takes it over, text belongs to this function and must be
      // freed on failure.
      ASN1_IA5STRING_free(text);
      return sslFail("encode name");
    }
    // Ownership moves up in two steps, text into gn and gn into sans, so NamesPtr later frees them
    // all.
    GENERAL_NAME_set0_value(gn, GEN_DNS, text);
    sk_GENERAL_NAME_push(sans.get(), gn);
  }
  STACK_OF(X509_EXTENSION)* raw = nullptr;
  // Creates the extension stack in raw. It is handed to ExtsPtr before the result is tested, so
  // the error return frees it too.
  const int added = X509V3_add1_i2d(&raw, NID_subject_alt_name, sans.get(), 0, 0);
  ExtsPtr exts(raw);
  if (added != 1 || X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
    return sslFail("encode names");
  }
  // Signing comes last because the signature covers the subject, the names and the public key; a
  // later change would invalidate it. X509_REQ_sign returns the signature's size, so success is
  // any positive number and not just 1.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return sslFail("sign certificate request");
  }
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return sslFail("encode certificate request");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  // The first call only measured; this one writes and moves out past the end, which is why
  // der.data() is not passed directly.
  if (i2d_X509_REQ(req.get(), &out) != len) return sslFail("encode certificate request");
  return der;
}

}  // namespace postern::certmanager
