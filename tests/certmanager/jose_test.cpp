// The ACME client's cryptography against outside references: RFC 4648
// base64url vectors, a JWK and thumbprint computed independently for a
// fixed key, JWS signatures verified by OpenSSL after turning r||s back
// into DER, and certificate requests parsed back and verified.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "certmanager/jose.h"

namespace postern::certmanager {
namespace {

// A fixed P-256 key; its JWK and thumbprint were computed apart from this
// code (from the public point printed by the openssl tool).
constexpr const char* kKeyPEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnNWqWMkDJxe07QRS\n"
    "fiCdBOoqQniuR/v+5TNDcKMyok2hRANCAARLVDlx/u7GP2155rEppluJOhNzr1vx\n"
    "kYOqt7r1Yun70C2Ml+PzERAgMuejhn/N5/VJczCNgFIPhQ2BzzZ+L/S+\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kJWK =
    R"({"crv":"P-256","kty":"EC","x":"S1Q5cf7uxj9teeaxKaZbiToTc69b8ZGDqre69WLp-9A",)"
    R"("y":"LYyX4_MRECAy56OGf83n9UlzMI2AUg-FDYHPNn4v9L4"})";
constexpr const char* kThumbprint = "0ziSlT8iIjUyObhlzM647Fd5ckw47W7Kuntnf7WiWlw";

TEST(Base64URL, MatchesTheRFCVectorsAndTheURLAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64URL(plain), encoded);
    auto back = DecodeBase64URL(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(DecodeBase64URL("Zg==").value_or("?"), "f");
  for (const char* bad : {"Z", "Zm9v+", "Zm/v", "Zm 9v"}) {
    EXPECT_FALSE(DecodeBase64URL(bad).has_value()) << bad;
  }
}

TEST(JOSE, JWKAndThumbprintOfAFixedKey) {
  auto key = ParsePrivateKeyPEM(kKeyPEM);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(JWK(*key).value_or(""), kJWK);
  EXPECT_EQ(Thumbprint(*key).value_or(""), kThumbprint);

  // A key survives its own PEM form.
  auto fresh = GenerateP256Key();
  ASSERT_TRUE(fresh.has_value());
  auto pem = PrivateKeyPEM(*fresh);
  ASSERT_TRUE(pem.has_value());
  auto again = ParsePrivateKeyPEM(*pem);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(JWK(*again).value_or("a"), JWK(*fresh).value_or("b"));
  EXPECT_FALSE(ParsePrivateKeyPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n").has_value());
}

// Verifies an ES256 JWS with OpenSSL; returns the decoded payload.
std::string verifiedPayload(const PKey& key, const std::string& jws, std::string& header) {
  const boost::json::value doc = boost::json::parse(jws);
  const std::string prot(doc.at("protected").as_string());
  const std::string payload(doc.at("payload").as_string());
  const std::string sig = DecodeBase64URL(std::string(doc.at("signature").as_string())).value();
  EXPECT_EQ(sig.size(), 64u) << "raw r||s";
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  ECDSA_SIG_set0(ecdsa, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(ecdsa, &der);
  const std::string input = prot + "." + payload;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get());
  const int ok =
      EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(ecdsa);
  EXPECT_EQ(ok, 1) << "signature does not verify";
  header = DecodeBase64URL(prot).value();
  return DecodeBase64URL(payload).value();
}

TEST(JOSE, SignedRequestsVerifyWithTheAccountKey) {
  auto key = ParsePrivateKeyPEM(kKeyPEM);
  ASSERT_TRUE(key.has_value());
  const std::string prot =
      R"({"alg":"ES256","kid":"https://ca.test/acct/1","nonce":"n1","url":"https://ca.test/o"})";
  for (const std::string& payload : {std::string(R"({"csr":"abc"})"), std::string()}) {
    // Signatures are randomised; each must verify.
    for (int i = 0; i < 3; ++i) {
      auto jws = SignJWS(*key, prot, payload);
      ASSERT_TRUE(jws.has_value()) << jws.error().Message();
      std::string header;
      EXPECT_EQ(verifiedPayload(*key, *jws, header), payload);
      EXPECT_EQ(header, prot);
    }
  }
  // A POST-as-GET carries an empty payload member, not "e30" or null.
  EXPECT_NE(SignJWS(*key, prot, "").value_or("").find(R"("payload":"")"), std::string::npos);
}

TEST(JOSE, CertificateRequestNamesEveryHostAndVerifies) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.has_value());
  const std::vector<std::string> names = {"mx.example.test", "smtp.example.test"};
  auto der = CertificateRequestDER(*key, names);
  ASSERT_TRUE(der.has_value()) << der.error().Message();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  EXPECT_EQ(EVP_PKEY_eq(pub, key->get()), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "mx.example.test");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  std::vector<std::string> sans;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int j = 0; j < sk_GENERAL_NAME_num(gens); ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens, j);
      ASSERT_EQ(gn->type, GEN_DNS);
      sans.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        ASN1_STRING_length(gn->d.dNSName));
    }
    GENERAL_NAMES_free(gens);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  EXPECT_EQ(sans, names);
  EXPECT_FALSE(CertificateRequestDER(*key, {}).has_value());
}

}  // namespace
}  // namespace postern::certmanager
