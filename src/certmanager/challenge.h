// The http-01 side of ACME: the key authorisations the client has put up,
// and the one request handler the challenge listener serves. Requests for
// a challenge path get the key authorisation; anything else is told to use
// HTTPS (302 for GET and HEAD, 400 for other methods). Serve is a pure
// function of the request and the current tokens; all methods are
// thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace postern::certmanager {

inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

struct ChallengeReply {
  int Status = 200;
  std::string ContentType;  // empty: none
  std::string Location;     // empty: none
  std::string Body;
};

class ChallengeHandler {
 public:
  void Put(const std::string& token, const std::string& keyAuthorization);
  void Remove(const std::string& token);
  // method and target as received ("GET", "/path?query"); host is the Host
  // header, port included when the client sent one.
  ChallengeReply Serve(std::string_view method, std::string_view target,
                       std::string_view host) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> tokens_;
};

}  // namespace postern::certmanager
