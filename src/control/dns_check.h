// The DNS check: beside each record the hints suggest, what DNS answers now
// (through the server's own resolver) and a plain verdict. This side only
// asks: DNSChecker asks the questions, all at once, each bounded in time,
// and keeps the answers briefly, so a page never waits long on a slow
// resolver; the verdicts are dns_judge.h's pure functions. Lookup failures
// are verdicts ("unchecked", with the reason), never errors.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "base/time.h"
#include "control/dns_hints.h"
#include "control/dns_judge.h"

namespace postern::deliver {
class Resolver;
}

namespace postern::control {

class DNSChecker {
 public:
  // Each question waits at most timeout; answers are kept for ttl (errors
  // other than "does not exist" only for a few seconds).
  explicit DNSChecker(std::shared_ptr<deliver::Resolver> resolver,
                      base::Duration timeout = std::chrono::milliseconds(1500),
                      base::Duration ttl = std::chrono::seconds(30));

  // Looks up what records suggests for host and judges it. Runs on the
  // resolver's executor (the network thread) only, like the resolver.
  // fresh: ask again even what is kept (an operator who just published a
  // record and acts on it must not be told what DNS said a minute ago);
  // the new answers are kept as usual.
  boost::asio::awaitable<std::vector<LiveRecord>> Check(
      std::string host, std::vector<DNSRecord> records,
      std::vector<boost::asio::ip::address> own, bool fresh = false);

 private:
  struct Kept {
    Answer answer;
    std::chrono::steady_clock::time_point until;
  };
  // Fills answers for questions, from what is kept (unless fresh) or by
  // asking all at once.
  boost::asio::awaitable<void> ask(const std::vector<Question>& questions, Answers& answers,
                                   bool fresh);

  std::shared_ptr<deliver::Resolver> resolver_;
  base::Duration timeout_;
  base::Duration ttl_;
  std::map<Question, Kept> kept_;
};

}  // namespace postern::control
