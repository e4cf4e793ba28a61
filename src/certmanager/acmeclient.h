// Our RFC 8555 client: directory, nonces (a badNonce answer is retried with
// the fresh nonce it carries), the account (terms accepted, contact
// e-mail), one order per host name, http-01 authorisations put up on the
// challenge handler, finalisation with a fresh P-256 key and the download
// of the chain. It speaks through an httpDoer, so the protocol runs without
// sockets in tests; every response is size-capped by the doer, every URL
// the authority hands back must be https, and every wait goes through the
// given sleep, which ends the work when the manager stops. Failures are
// error values worded "acme: …"; nothing here touches the disk.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"
#include "certmanager/jose.h"

namespace postern::certmanager {

class ChallengeHandler;

struct httpRequest {
  std::string Method;  // "GET", "HEAD" or "POST"
  std::string URL;
  std::string ContentType;  // POST only
  std::string Body;
  std::size_t MaxBody = 0;  // the doer refuses a longer response body
};

struct httpResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The first value of a header, matched without regard to case.
  std::string Header(std::string_view name) const;
};

// One HTTP exchange. Implementations bound the time and the body size.
class httpDoer {
 public:
  virtual ~httpDoer() = default;
  virtual boost::asio::awaitable<base::Result<httpResponse>> Do(httpRequest req) = 0;
};

// Waits d; false when the caller should give up (the manager is stopping).
using sleepFn = std::function<boost::asio::awaitable<bool>(base::Duration)>;

struct issuedCert {
  std::string KeyPEM;
  std::string ChainPEM;
};

class acmeClient {
 public:
  struct Limits {
    std::size_t MaxJSON = 256 * 1024;
    std::size_t MaxChain = 256 * 1024;
    int BadNonceRetries = 5;
    int PollAttempts = 60;                      // per authorisation and per order
    base::Duration PollDefault{1'000'000'000};  // without Retry-After
    base::Duration PollMax{10'000'000'000};     // a longer Retry-After is cut
  };

  acmeClient(httpDoer& http, std::string directoryURL, std::string email, PKey accountKey,
             ChallengeHandler& challenges, sleepFn sleep);
  acmeClient(httpDoer& http, std::string directoryURL, std::string email, PKey accountKey,
             ChallengeHandler& challenges, sleepFn sleep, Limits limits);

  // A certificate for host: an existing account is found again by its key,
  // otherwise created. The chain is checked against the new key and host.
  boost::asio::awaitable<base::Result<issuedCert>> Obtain(std::string host);

 private:
  boost::asio::awaitable<base::Result<issuedCert>> obtain(std::string host);
  boost::asio::awaitable<base::Status> ensureAccount();
  boost::asio::awaitable<base::Result<std::string>> nonce();
  // A JWS POST; payload empty means POST-as-GET. The account's kid signs
  // once it is known, the JWK before.
  // Coroutine parameters are taken by value: g++ 12 mishandles temporaries
  // bound to references across a suspension.
  boost::asio::awaitable<base::Result<httpResponse>> signedPost(std::string url,
                                                                std::string payload,
                                                                std::size_t maxBody,
                                                                std::string_view what);
  boost::asio::awaitable<base::Status> authorize(std::string authzURL);
  boost::asio::awaitable<base::Result<std::string>> pollOrder(std::string orderURL,
                                                              std::string_view until);
  void keepNonce(const httpResponse& r);
  base::Duration retryAfter(const httpResponse& r) const;

  httpDoer& http_;
  const std::string directoryURL_;
  const std::string email_;
  const PKey accountKey_;
  ChallengeHandler& challenges_;
  sleepFn sleep_;
  Limits limits_;

  std::string newNonceURL_;
  std::string newAccountURL_;
  std::string newOrderURL_;
  std::string accountURL_;  // the kid
  std::string nonce_;
  std::string thumbprint_;
};

// The text of an ACME problem document (or of a body that is none), for
// error messages: "<type>: <detail>", cut to a readable length.
std::string problemText(std::string_view body);

}  // namespace postern::certmanager
