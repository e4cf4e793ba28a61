// The exchangers a caught message's outbound copies would go to: each
// domain asked once, in the order of its copies, best MX first; a domain
// that does not exist, or a null MX, is said in words; mailbox copies are
// not asked about.
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "catcher/route.h"

namespace postern::catcher {
namespace {

class MapResolver final : public deliver::Resolver {
 public:
  std::map<std::string, std::vector<deliver::MXRecord>> mx;
  std::vector<std::string> asked;
  boost::asio::awaitable<base::Result<std::vector<deliver::MXRecord>>> LookupMX(
      std::string domain, base::Duration) override {
    asked.push_back(domain);
    auto it = mx.find(domain);
    if (it == mx.end()) {
      co_return base::FailWrap("lookup MX for " + domain + ": ", deliver::ErrDomainNotFound);
    }
    co_return it->second;
  }
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> LookupHost(
      std::string, base::Duration) override {
    co_return base::Fail("unused");
  }
};

TEST(CatcherRoute, EachOutboundDomainOnceBestFirst) {
  auto dns = std::make_shared<MapResolver>();
  dns->mx["far.example"] = {{"mx2.far.example.", 20}, {"mx1.far.example.", 10}};
  dns->mx["nullmx.example"] = {{".", 0}};
  Entry e;
  e.Copies = {Copy{"a", "outbound", "bob@Far.Example", "", ""},
              Copy{"b", "alice@example.test", "alice@example.test", "", ""},
              Copy{"c", "outbound", "carol@far.example", "", ""},
              Copy{"d", "outbound", "x@nullmx.example", "", ""},
              Copy{"e", "outbound", "y@gone.example", "", ""}};
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, LookupExchangers(e, dns, std::chrono::seconds(1)),
                                    boost::asio::use_future);
  io.run();
  const auto routes = done.get();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].Domain, "far.example");
  EXPECT_EQ(routes[0].Hosts, (std::vector<std::string>{"mx1.far.example", "mx2.far.example"}));
  EXPECT_EQ(routes[1].Domain, "nullmx.example");
  EXPECT_TRUE(routes[1].Hosts.empty());
  EXPECT_EQ(routes[1].Problem, "domain does not accept mail (null MX)");
  EXPECT_EQ(routes[2].Problem, "domain not found");
  EXPECT_EQ(dns->asked,
            (std::vector<std::string>{"far.example", "nullmx.example", "gone.example"}));
}

}  // namespace
}  // namespace postern::catcher
