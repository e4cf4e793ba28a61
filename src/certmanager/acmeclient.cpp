// The RFC 8555 order flow; see acmeclient.h. The authority is trusted to
// run the protocol, not to send sane data: every member read from a reply
// is checked for type, every URL for the https scheme, and a reply that
// is not what the step expects ends the attempt with an error (the caller
// backs off and tries again later).
#include "certmanager/acmeclient.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "certmanager/challenge.h"
#include "certmanager/keypair.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in long coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::certmanager {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Obtains one certificate for one host by walking an ACME order from directory to issued chain.
// Obtain wraps obtain, which runs ensureAccount, places the order, has authorize satisfy each
// authorization, then finalizes with a fresh key and downloads the chain. Every POST goes through
// signedPost, which takes a nonce, signs and saves the nonce from the reply for the next request.
// The endpoint URLs, account URL, thumbprint and nonce are kept in the client between calls, so
// orders must run one after another on the same client. Failures come back as error results, and
// Obtain then clears the state that forces a new directory and account lookup.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr std::size_t kProblemTextMax = 300;

bool ok2xx(int status) { return status >= 200 && status < 300; }

// Parsing reports through ec instead of throwing, so a malformed or empty body becomes an ordinary
// error that names the step in what.
base::Result<json::object> parseObject(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return base::Fail("acme: " + std::string(what) + ": reply is not a JSON object");
  }
  return std::move(v.as_object());
}

// A missing member and one of the wrong type both give an empty string, so callers have a single
// case to reject.
std::string member(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

bool isHTTPS(std::string_view url) {
  return url.size() > 8 && base::HasPrefixFold(url, "https://");
}

base::Result<std::string> urlMember(const json::object& obj, std::string_view key,
                                    std::string_view what) {
  std::string url = member(obj, key);
  if (!isHTTPS(url)) {
    return base::Fail("acme: " + std::string(what) + ": no https URL in " + std::string(key));
  }
  return url;
}

// The result includes its surrounding quotes, so callers insert it straight after a colon. Values
// from the authority, such as nonces and URLs, pass through here so that they cannot break the
// JSON they are placed in.
std::string jsonString(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s, false);
  return out;
}

}  // namespace

// Names compare without regard to case, as HTTP requires, and the first match wins. An absent
// header reads the same as an empty one.
std::string httpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

namespace {

// "<type>: <detail>" of a problem object, as much of it as is there.
std::string problemOf(const json::value& v) {
  if (!v.is_object()) return {};
  const std::string type = member(v.as_object(), "type");
  const std::string detail = member(v.as_object(), "detail");
  return type.empty() ? detail : (detail.empty() ? type : type + ": " + detail);
}

std::string printable(std::string text) {
  // The authority's words end up in our log: keep them short and printable.
  for (char& c : text) {
    // Control characters, newlines included, become spaces so that a reply cannot split a log
    // entry.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // The limit counts bytes before the dots: a text of 400 bytes comes out as 300 plus "...", 303
  // in all.
  if (text.size() > kProblemTextMax) text = text.substr(0, kProblemTextMax) + "...";
  return text;
}

}  // namespace

// Gives readable text for any body, even one that is not JSON. The problem type comes first when
// present, which signedPost relies on when it tests the prefix for a bad nonce.
std::string problemText(std::string_view body) {
  boost::system::error_code ec;
  const json::value v = json::parse(body, ec);
  std::string text = ec ? std::string() : problemOf(v);
  if (text.empty()) text = body.empty() ? "empty reply" : "reply that is no problem document";
  return printable(std::move(text));
}

acmeClient::acmeClient(httpDoer& http, std::string directoryURL, std::string email, PKey accountKey,
                       ChallengeHandler& challenges, sleepFn sleep)
    : acmeClient(http, std::move(directoryURL), std::move(email), std::move(accountKey), challenges,
                 std::move(sleep), Limits{}) {}

// The HTTP doer and the challenge handler come in by reference and remain the caller's; renewLoop
// keeps both alive for as long as its client. The handler has to be the one that answers the
// authority's requests, or validation cannot succeed.
acmeClient::acmeClient(httpDoer& http, std::string directoryURL, std::string email, PKey accountKey,
                       ChallengeHandler& challenges, sleepFn sleep, Limits limits)
    : http_(http),
      directoryURL_(std::move(directoryURL)),
      email_(std::move(email)),
      accountKey_(std::move(accountKey)),
      challenges_(challenges),
      sleep_(std::move(sleep)),
      limits_(limits) {}

void acmeClient::keepNonce(const httpResponse& r) {
  // An absent or oversized value leaves nonce_ as it was. It is normally empty at that point,
  // because nonce() took the last one, and the next request then fetches a new one.
  if (std::string n = r.Header("Replay-Nonce"); !n.empty() && n.size() < 256) nonce_ = std::move(n);
}

base::Duration acmeClient::retryAfter(const httpResponse& r) const {
  const std::string text = r.Header("Retry-After");
  base::Duration wait = limits_.PollDefault;
  // Only the plain seconds form is read; the HTTP date form contains other characters and falls
  // back to PollDefault.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    // Capping by length keeps stol within range: "1234567" has seven digits and becomes 999999
    // without being parsed. The clamp below then brings it down to PollMax if that is smaller.
    const long secs = text.size() > 6 ? 999999 : std::stol(text);
    wait = std::chrono::seconds(secs);
  }
  return std::clamp(wait, base::Duration::zero(), limits_.PollMax);
}

asio::awaitable<base::Result<std::string>> acmeClient::nonce() {
  // The exchange empties nonce_ as it hands the value out, because a nonce is good for one request
  // only.
  if (!nonce_.empty()) co_return std::exchange(nonce_, std::string());
  // Reached when no earlier reply left a nonce, as on the first POST. It needs newNonceURL_, which
  // ensureAccount reads from the directory before anything is signed.
  httpRequest req{"HEAD", newNonceURL_, "", "", limits_.MaxJSON};
  auto r = co_await http_.Do(std::move(req));
  if (!r) co_return base::FailWrap("acme: new nonce: ", r.error());
  std::string n = r->Header("Replay-Nonce");
  if (n.empty()) co_return base::Fail("acme: new nonce: no Replay-Nonce header");
  co_return n;
}

asio::awaitable<base::Result<httpResponse>> acmeClient::signedPost(std::string url,
                                                                   std::string payload,
                                                                   std::size_t maxBody,
                                                                   std::string_view what) {
  // Everything from the nonce to the signature is rebuilt on each attempt, since the nonce is part
  // of the signed header. An empty payload is ACME's way of reading a resource with a signed
  // request. The what text is a view held across suspensions, so it must outlive the call; the
  // callers here pass literals.
  for (int attempt = 0;; ++attempt) {
    auto n = co_await nonce();
    if (!n) co_return std::unexpected(n.error());
    std::string header = R"({"alg":"ES256",)";
    // Until the account is known the request carries the public key itself, as the new-account
    // request must; afterwards it names the account by its URL.
    if (accountURL_.empty()) {
      auto jwk = JWK(accountKey_);
      if (!jwk) co_return std::unexpected(jwk.error());
      header += "\"jwk\":" + *jwk;
    } else {
      header += "\"kid\":" + jsonString(accountURL_);
    }
    header += ",\"nonce\":" + jsonString(*n) + ",\"url\":" + jsonString(url) + "}";
    auto body = SignJWS(accountKey_, header, payload);
    if (!body) co_return std::unexpected(body.error());
    httpRequest req{"POST", url, "application/jose+json", std::move(*body), maxBody};
    auto r = co_await http_.Do(std::move(req));
    if (!r) co_return base::FailWrap("acme: " + std::string(what) + ": ", r.error());
    // Done before the status is looked at, because error replies bring a nonce too and the retry
    // below depends on it.
    keepNonce(*r);
    if (ok2xx(r->Status)) co_return std::move(*r);
    const std::string problem = problemText(r->Body);
    // A stale nonce is the authority's routine way to say "again, with the
    // nonce I just gave you".
    if (problem.starts_with(kBadNonce) && attempt < limits_.BadNonceRetries) continue;
    co_return base::Fail("acme: " + std::string(what) + ": " + std::to_string(r->Status) + " " +
                         problem);
  }
}

asio::awaitable<base::Status> acmeClient::ensureAccount() {
  // A known account URL means that the directory and thumbprint are in place as well, since it is
  // stored last.
  if (!accountURL_.empty()) co_return base::Status{};
  // newOrderURL_ doubles as the mark that the directory has been read. The three URLs are stored
  // only after all have been checked, so a bad directory never leaves a partial set.
  if (newOrderURL_.empty()) {
    if (!isHTTPS(directoryURL_)) co_return base::Fail("acme: directory URL must be https");
    httpRequest req{"GET", directoryURL_, "", "", limits_.MaxJSON};
    auto r = co_await http_.Do(std::move(req));
    if (!r) co_return base::FailWrap("acme: directory: ", r.error());
    if (!ok2xx(r->Status)) {
      co_return base::Fail("acme: directory: " + std::to_string(r->Status) + " " +
                           problemText(r->Body));
    }
    auto dir = parseObject(r->Body, "directory");
    if (!dir) co_return std::unexpected(dir.error());
    auto newNonce = urlMember(*dir, "newNonce", "directory");
    auto newAccount = urlMember(*dir, "newAccount", "directory");
    auto newOrder = urlMember(*dir, "newOrder", "directory");
    if (!newNonce) co_return std::unexpected(newNonce.error());
    if (!newAccount) co_return std::unexpected(newAccount.error());
    if (!newOrder) co_return std::unexpected(newOrder.error());
    newNonceURL_ = *newNonce;
    newAccountURL_ = *newAccount;
    newOrderURL_ = *newOrder;
  }
  // authorize joins the thumbprint to each token, so it must be ready before the first challenge.
  auto thumb = Thumbprint(accountKey_);
  if (!thumb) co_return std::unexpected(thumb.error());
  thumbprint_ = *thumb;
  std::string payload = R"({"termsOfServiceAgreed":true)";
  // The contact is left out entirely when no email is configured, rather than sent as an empty
  // address.
  if (!email_.empty()) payload += ",\"contact\":[" + jsonString("mailto:" + email_) + "]";
  payload += "}";
  auto r = co_await signedPost(newAccountURL_, payload, limits_.MaxJSON, "new account");
  if (!r) co_return std::unexpected(r.error());
  std::string location = r->Header("Location");
  if (!isHTTPS(location)) co_return base::Fail("acme: new account: no account URL in the reply");
  // A body that does not parse, or has no status, is accepted because the Location header has
  // already supplied what is needed. Only an explicit status other than "valid" is refused.
  if (auto acct = parseObject(r->Body, "new account"); acct) {
    const std::string status = member(*acct, "status");
    if (!status.empty() && status != "valid") {
      co_return base::Fail("acme: new account: account is " + base::Quote(status));
    }
  }
  // From here on signedPost identifies requests by this URL instead of the key.
  accountURL_ = std::move(location);
  co_return base::Status{};
}

// Polls one authorization and answers its http-01 challenge on the way. An empty token means that
// no challenge has been taken up; once one is published, the exits below remove it from the
// handler again.
asio::awaitable<base::Status> acmeClient::authorize(std::string authzURL) {
  std::string token;
  for (int attempt = 0; attempt < limits_.PollAttempts; ++attempt) {
    auto r = co_await signedPost(authzURL, "", limits_.MaxJSON, "authorization");
    if (!r) break;
    auto authz = parseObject(r->Body, "authorization");
    if (!authz) {
      if (!token.empty()) challenges_.Remove(token);
      co_return std::unexpected(authz.error());
    }
    const std::string status = member(*authz, "status");
    // May be true on the first poll, when the authority still honours an earlier validation; no
    // challenge is published then.
    if (status == "valid") {
      if (!token.empty()) challenges_.Remove(token);
      co_return base::Status{};
    }
    // The last condition also catches an empty or unknown status, so anything except "pending" and
    // "processing" ends the attempt instead of being polled to the limit.
    if (status == "invalid" || status == "expired" || status == "revoked" ||
        status == "deactivated" || (status != "pending" && status != "processing")) {
      if (!token.empty()) challenges_.Remove(token);
      std::string why = "authorization is " + base::Quote(status);
      // Adds the first error found among the challenges, which usually says why validation failed,
      // to the message for the log.
      if (const json::value* list = authz->if_contains("challenges"); list && list->is_array()) {
        for (const json::value& c : list->as_array()) {
          if (!c.is_object()) continue;
          if (const json::value* err = c.as_object().if_contains("error")) {
            why += ": " + printable(problemOf(*err));
            break;
          }
        }
      }
      co_return base::Fail("acme: " + why);
    }
    // The token test makes sure the challenge is accepted once; later polls that still say
    // "pending" just wait.
    if (status == "pending" && token.empty()) {
      const json::value* list = authz->if_contains("challenges");
      const json::object* http01 = nullptr;
      if (list != nullptr && list->is_array()) {
        for (const json::value& c : list->as_array()) {
          if (c.is_object() && member(c.as_object(), "type") == "http-01") {
            // Points into authz, which lives until the end of this pass; the token and URL are
            // copied out below.
            http01 = &c.as_object();
            break;
          }
        }
      }
      if (http01 == nullptr)
        co_return base::Fail("acme: authorization offers no http-01 challenge");
      token = member(*http01, "token");
      auto challengeURL = urlMember(*http01, "url", "challenge");
      // Tokens end up in a URL path: base64url only, as RFC 8555 says.
      const bool tokenOK =
          !token.empty() && token.size() <= 256 &&
          std::all_of(token.begin(), token.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
          });
      // Both checks come before Put, so these returns leave nothing behind in the handler.
      if (!tokenOK) co_return base::Fail("acme: challenge has an unusable token");
      if (!challengeURL) co_return std::unexpected(challengeURL.error());
      // The answer must be published before the authority is told to go ahead, because it may
      // fetch it at once. Its content is the token, a dot and the account key's thumbprint.
      challenges_.Put(token, token + "." + thumbprint_);
      auto accepted = co_await signedPost(*challengeURL, "{}", limits_.MaxJSON, "challenge");
      if (!accepted) {
        challenges_.Remove(token);
        co_return std::unexpected(accepted.error());
      }
    }
    // A false result from the sleep ends the polling, and the lines after the loop still withdraw
    // the token.
    if (!co_await sleep_(retryAfter(*r))) break;
  }
  if (!token.empty()) challenges_.Remove(token);
  co_return base::Fail("acme: authorization did not complete");
}

// Polls until the order reaches the wanted status and returns the raw JSON, which obtain parses
// again to find the certificate URL. The statuses "pending", "ready" and "processing" mean keep
// waiting, so an order that still says "ready" just after finalizing is not an error.
asio::awaitable<base::Result<std::string>> acmeClient::pollOrder(std::string orderURL,
                                                                 std::string_view until) {
  for (int attempt = 0; attempt < limits_.PollAttempts; ++attempt) {
    auto r = co_await signedPost(orderURL, "", limits_.MaxJSON, "order");
    if (!r) co_return std::unexpected(r.error());
    auto order = parseObject(r->Body, "order");
    if (!order) co_return std::unexpected(order.error());
    const std::string status = member(*order, "status");
    if (status == until) co_return r->Body;
    if (status != "pending" && status != "ready" && status != "processing") {
      std::string why = "order is " + base::Quote(status);
      if (const json::value* err = order->if_contains("error")) {
        why += ": " + printable(problemOf(*err));
      }
      co_return base::Fail("acme: " + why);
    }
    // The pause follows the Retry-After header of the order just read, within the limits set by
    // retryAfter.
    if (!co_await sleep_(retryAfter(*r))) break;
  }
  co_return base::Fail("acme: order did not become " + std::string(until));
}

asio::awaitable<base::Result<issuedCert>> acmeClient::Obtain(std::string host) {
  auto got = co_await obtain(std::move(host));
  if (!got) {
    // The next attempt starts from the directory again: the authority may
    // have moved its endpoints or dropped the account meanwhile.
    newOrderURL_.clear();
    // With both URLs empty, the next ensureAccount neither returns early nor skips the directory,
    // and its new-account request is signed with the key again. The saved nonce is kept; if it has
    // gone stale, signedPost's retry deals with it.
    accountURL_.clear();
  }
  co_return got;
}

asio::awaitable<base::Result<issuedCert>> acmeClient::obtain(std::string host) {
  if (auto st = co_await ensureAccount(); !st) co_return std::unexpected(st.error());

  const std::string payload =
      R"({"identifiers":[{"type":"dns","value":)" + jsonString(host) + "}]}";
  auto created = co_await signedPost(newOrderURL_, payload, limits_.MaxJSON, "new order");
  if (!created) co_return std::unexpected(created.error());
  // The order's own URL comes only in this header, and pollOrder needs it twice later on.
  const std::string orderURL = created->Header("Location");
  if (!isHTTPS(orderURL)) co_return base::Fail("acme: new order: no order URL in the reply");
  auto order = parseObject(created->Body, "new order");
  if (!order) co_return std::unexpected(order.error());
  auto finalizeURL = urlMember(*order, "finalize", "new order");
  if (!finalizeURL) co_return std::unexpected(finalizeURL.error());
  const json::value* authzs = order->if_contains("authorizations");
  // The upper bound limits how many authorizations one reply can make the client work through; an
  // order for a single name needs few.
  if (authzs == nullptr || !authzs->is_array() || authzs->as_array().empty() ||
      authzs->as_array().size() > 100) {
    co_return base::Fail("acme: new order: no authorizations");
  }
  // Handled strictly one after another, and the first failure abandons the order. The list belongs
  // to order, which stays alive across the suspensions in this loop.
  for (const json::value& a : authzs->as_array()) {
    if (!a.is_string() || !isHTTPS(a.as_string())) {
      co_return base::Fail("acme: new order: an authorization is no https URL");
    }
    if (auto st = co_await authorize(std::string(a.as_string())); !st) {
      co_return std::unexpected(st.error());
    }
  }
  // Valid authorizations do not make the order ready instantly, and finalizing is allowed only
  // once it is.
  if (auto ready = co_await pollOrder(orderURL, "ready"); !ready) {
    co_return std::unexpected(ready.error());
  }

  // Each certificate gets its own new key, separate from the account key. Generating it this late
  // means a failed validation costs no key.
  auto key = GenerateP256Key();
  if (!key) co_return std::unexpected(key.error());
  auto csr = CertificateRequestDER(*key, {host});
  if (!csr) co_return std::unexpected(csr.error());
  // Base64url text contains nothing that JSON must escape, so it can go between the quotes
  // directly.
  std::string finalizePayload = R"({"csr":")" + Base64URL(*csr) + "\"}";
  auto finalized =
      co_await signedPost(*finalizeURL, std::move(finalizePayload), limits_.MaxJSON, "finalize");
  if (!finalized) co_return std::unexpected(finalized.error());
  // Issuance may take a while after finalizing; the certificate URL is read from the order only
  // once its status is "valid".
  auto valid = co_await pollOrder(orderURL, "valid");
  if (!valid) co_return std::unexpected(valid.error());
  auto done = parseObject(*valid, "order");
  if (!done) co_return std::unexpected(done.error());
  auto certURL = urlMember(*done, "certificate", "order");
  if (!certURL) co_return std::unexpected(certURL.error());
  // The chain is read with its own size limit, MaxChain, instead of the one for JSON replies.
  auto chain = co_await signedPost(*certURL, "", limits_.MaxChain, "certificate");
  if (!chain) co_return std::unexpected(chain.error());

  auto keyPEM = PrivateKeyPEM(*key);
  if (!keyPEM) co_return std::unexpected(keyPEM.error());
  // Parses the downloaded chain with the new key before reporting success, so an unusable pair
  // counts as a failed attempt and is never saved or served.
  auto pair = ParseKeyPair(chain->Body, *keyPEM, "from " + *certURL, "(new key)");
  if (!pair) co_return base::FailWrap("acme: certificate: ", pair.error());
  // A return of 1 means a match; both 0 and the negative error codes are refused. This keeps a
  // certificate for some other name from being stored under this host.
  if (X509_check_host((*pair)->Leaf.get(), host.data(), host.size(), 0, nullptr) != 1) {
    co_return base::Fail("acme: certificate: issued certificate does not name " + host);
  }
  // The key exists only in memory up to this point. The caller receives both PEM texts and is
  // responsible for saving them.
  co_return issuedCert{std::move(*keyPEM), std::move(chain->Body)};
}

}  // namespace postern::certmanager
