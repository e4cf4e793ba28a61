// A small in-process ACME authority for the client's tests: it speaks the
// RFC 8555 order flow over the client's httpDoer interface (no sockets),
// checks what a real authority checks about nonces, URLs and key
// identification, validates http-01 by asking the client's own challenge
// handler, and issues certificates from a throw-away CA. Knobs make it
// misbehave in the ways a real one can.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "certkit.h"
#include "certmanager/acmeclient.h"
#include "certmanager/challenge.h"
#include "certmanager/jose.h"

namespace postern::certmanager::testkit {

class FakeCA : public httpDoer {
 public:
  static constexpr const char* kBase = "https://ca.test";

  explicit FakeCA(ChallengeHandler& challenges) : challenges_(challenges) {
    caKey_ = EVP_EC_gen("P-256");
    caCert_ = X509_new();
    X509_set_version(caCert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(caCert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(caCert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(caCert_), 86400 * 365);
    X509_set_pubkey(caCert_, caKey_);
    X509_NAME* name = X509_get_subject_name(caCert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Fake Test CA"), -1, -1, 0);
    X509_set_issuer_name(caCert_, name);
    X509_sign(caCert_, caKey_, EVP_sha256());
  }
  ~FakeCA() override {
    X509_free(caCert_);
    EVP_PKEY_free(caKey_);
  }

  // ---- knobs ----
  std::string directoryOverride;    // served instead of the directory
  int badNonces = 0;                // POSTs refused with badNonce first
  int newOrderStatus = 0;           // non-zero: new order answers this with a problem
  bool answerWrongly = false;       // validation finds the wrong key authorisation
  bool neverValidate = false;       // authorisations stay pending
  std::string issueFor;             // issue for this name instead of the requested one
  std::string certificateOverride;  // served instead of the chain
  std::function<void(const httpRequest&)> onRequest;

  // ---- what happened ----
  int newAccounts = 0;
  int newOrders = 0;
  int directoryGets = 0;
  std::vector<std::string> contacts;
  bool termsAgreed = false;
  std::vector<std::size_t> maxBodies;

  boost::asio::awaitable<base::Result<httpResponse>> Do(httpRequest req) override {
    maxBodies.push_back(req.MaxBody);
    if (onRequest) onRequest(req);
    co_return handle(req);
  }

 private:
  httpResponse reply(int status, std::string body, std::string location = "") {
    httpResponse r;
    r.Status = status;
    r.Body = std::move(body);
    r.Headers.push_back({"Replay-Nonce", freshNonce()});
    if (!location.empty()) r.Headers.push_back({"Location", location});
    return r;
  }
  httpResponse problem(int status, const std::string& type, const std::string& detail) {
    return reply(status, R"({"type":"urn:ietf:params:acme:error:)" + type + R"(","detail":")" +
                             detail + "\"}");
  }
  std::string freshNonce() {
    const std::string n = "nonce" + std::to_string(++nonceSeq_);
    nonces_.insert(n);
    return n;
  }

  httpResponse handle(const httpRequest& req) {
    const std::string base = kBase;
    if (req.Method == "GET" && req.URL == base + "/dir") {
      ++directoryGets;
      if (!directoryOverride.empty()) return reply(200, directoryOverride);
      return reply(200, R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base +
                            R"(/account","newOrder":")" + base + R"(/order"})");
    }
    if (req.Method == "HEAD" && req.URL == base + "/nonce") return reply(200, "");
    if (req.Method != "POST") return reply(405, "");

    // The JWS: nonce, url and key identification as a real authority checks them.
    boost::system::error_code ec;
    const boost::json::value jws = boost::json::parse(req.Body, ec);
    if (ec || req.ContentType != "application/jose+json")
      return problem(400, "malformed", "no JWS");
    const auto prot = DecodeBase64URL(std::string(jws.at("protected").as_string()));
    const auto payload = DecodeBase64URL(std::string(jws.at("payload").as_string()));
    if (!prot || !payload) return problem(400, "malformed", "bad base64");
    const boost::json::value header = boost::json::parse(*prot);
    const auto& h = header.as_object();
    const std::string nonce(h.at("nonce").as_string());
    if (!nonces_.erase(nonce) || badNonces > 0) {
      if (badNonces > 0) --badNonces;
      return problem(400, "badNonce", "stale nonce");
    }
    if (h.at("alg").as_string() != "ES256") return problem(400, "badSignatureAlgorithm", "ES256");
    if (std::string(h.at("url").as_string()) != req.URL) return problem(401, "unauthorized", "url");
    const bool isNewAccount = req.URL == base + "/account";
    if (isNewAccount != h.contains("jwk") || isNewAccount == h.contains("kid")) {
      return problem(400, "malformed", "jwk only for new accounts, kid otherwise");
    }
    if (!isNewAccount && std::string(h.at("kid").as_string()) != base + "/acct/1") {
      return problem(401, "accountDoesNotExist", "unknown kid");
    }

    if (isNewAccount) {
      const auto& jwk = h.at("jwk").as_object();
      thumbprint_ = thumbprintOf(jwk);
      const auto body = boost::json::parse(*payload).as_object();
      termsAgreed =
          body.contains("termsOfServiceAgreed") && body.at("termsOfServiceAgreed").as_bool();
      if (body.contains("contact")) {
        for (const auto& c : body.at("contact").as_array()) contacts.emplace_back(c.as_string());
      }
      ++newAccounts;
      return reply(newAccounts == 1 ? 201 : 200, R"({"status":"valid"})", base + "/acct/1");
    }
    if (req.URL == base + "/order") {
      ++newOrders;
      if (newOrderStatus != 0) return problem(newOrderStatus, "rateLimited", "too many orders");
      const auto body = boost::json::parse(*payload).as_object();
      host_ = std::string(body.at("identifiers").as_array()[0].as_object().at("value").as_string());
      orderStatus_ = "pending";
      authzStatus_ = "pending";
      return reply(201, orderJSON(), base + "/order/1");
    }
    if (req.URL == base + "/authz/1") return reply(200, authzJSON());
    if (req.URL == base + "/chall/1") {
      if (!neverValidate) validate();
      return reply(200, R"({"type":"http-01","status":"processing"})");
    }
    if (req.URL == base + "/order/1") return reply(200, orderJSON());
    if (req.URL == base + "/finalize/1") {
      if (orderStatus_ != "ready") return problem(403, "orderNotReady", "not ready");
      const auto body = boost::json::parse(*payload).as_object();
      const auto der = DecodeBase64URL(std::string(body.at("csr").as_string()));
      chain_ = issue(*der);
      orderStatus_ = "valid";
      return reply(200, orderJSON());
    }
    if (req.URL == base + "/cert/1") {
      return reply(200, certificateOverride.empty() ? chain_ : certificateOverride);
    }
    return problem(404, "malformed", "no such resource");
  }

  void validate() {
    const std::string token = "tok_-1";
    const ChallengeReply r =
        challenges_.Serve("GET", std::string(kChallengePrefix) + token, host_ + ":80");
    const bool good = !answerWrongly && r.Status == 200 && r.Body == token + "." + thumbprint_;
    authzStatus_ = good ? "valid" : "invalid";
    orderStatus_ = good ? "ready" : "invalid";
  }

  std::string orderJSON() const {
    std::string s = R"({"status":")" + orderStatus_ + R"(","authorizations":[")" +
                    std::string(kBase) + R"(/authz/1"],"finalize":")" + std::string(kBase) +
                    "/finalize/1\"";
    if (orderStatus_ == "valid") s += R"(,"certificate":")" + std::string(kBase) + "/cert/1\"";
    return s + "}";
  }
  std::string authzJSON() const {
    std::string challenge = R"({"type":"http-01","url":")" + std::string(kBase) +
                            R"(/chall/1","token":"tok_-1","status":")" + authzStatus_ + "\"";
    if (authzStatus_ == "invalid") {
      challenge += R"(,"error":{"type":"urn:ietf:params:acme:error:unauthorized",)"
                   R"("detail":"key authorization mismatch"})";
    }
    return R"({"status":")" + authzStatus_ + R"(","identifier":{"type":"dns","value":")" + host_ +
           R"("},"challenges":[{"type":"dns-01","url":")" + std::string(kBase) +
           R"(/chall/2","token":"other"},)" + challenge + "}]}";
  }

  static std::string thumbprintOf(const boost::json::object& jwk) {
    const std::string canonical = R"({"crv":")" + std::string(jwk.at("crv").as_string()) +
                                  R"(","kty":")" + std::string(jwk.at("kty").as_string()) +
                                  R"(","x":")" + std::string(jwk.at("x").as_string()) +
                                  R"(","y":")" + std::string(jwk.at("y").as_string()) + "\"}";
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(canonical.data(), canonical.size(), digest, &n, EVP_sha256(), nullptr);
    return Base64URL(std::string(reinterpret_cast<char*>(digest), n));
  }

  // Leaf for the request's key, naming the ordered host (or issueFor), then the CA.
  std::string issue(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 90 * 86400);
    X509_set_pubkey(x, X509_REQ_get0_pubkey(req));
    X509_set_issuer_name(x, X509_get_subject_name(caCert_));
    const std::string name = issueFor.empty() ? host_ : issueFor;
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, caCert_, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ("DNS:" + name).c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, caKey_, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, x);
    PEM_write_bio_X509(out, caCert_);
    X509_free(x);
    X509_REQ_free(req);
    return postern::testing::bioText(out);
  }

  ChallengeHandler& challenges_;
  EVP_PKEY* caKey_ = nullptr;
  X509* caCert_ = nullptr;
  std::set<std::string> nonces_;
  int nonceSeq_ = 0;
  long serial_ = 100;
  std::string thumbprint_;
  std::string host_;
  std::string orderStatus_ = "pending";
  std::string authzStatus_ = "pending";
  std::string chain_;
};

}  // namespace postern::certmanager::testkit
