// The c-ares resolver against a tiny DNS server inside the test (UDP on
// 127.0.0.1): MX answers, a null MX, NXDOMAIN, a server that never answers,
// address lookups and IP literals, as the client sees them.
#include <map>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "deliver/client.h"
#include "peer.h"

namespace postern::deliver {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Strings = std::vector<std::string>;

constexpr uint16_t kA = 1, kPTR = 12, kMX = 15, kTXT = 16, kAAAA = 28;

std::string Name(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    dotted = dot == std::string_view::npos ? "" : dotted.substr(dot + 1);
  }
  return out + '\0';
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Answers from a zone table; names it does not know are NXDOMAIN,
// "fail.test" gets a server failure, "refuse.test" a refusal, and
// "silent.test" no answer at all. Counts the questions it was asked.
class DNSServer {
 public:
  struct RR {
    uint16_t type;
    std::string rdata;
  };

  explicit DNSServer(asio::io_context& io)
      : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  std::multimap<std::string, RR> zone;
  int questions = 0;

 private:
  asio::awaitable<void> serve() {
    std::array<char, 1500> buf;
    while (true) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await socket_.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec || n < 12) continue;
      std::string q(buf.data(), n);
      // The question: labels from offset 12, then type and class.
      size_t pos = 12;
      std::string name;
      while (pos < q.size() && q[pos] != 0) {
        size_t len = static_cast<unsigned char>(q[pos]);
        if (!name.empty()) name += '.';
        name += q.substr(pos + 1, len);
        pos += len + 1;
      }
      if (pos + 5 > q.size()) continue;
      uint16_t qtype = static_cast<uint16_t>((static_cast<unsigned char>(q[pos + 1]) << 8) |
                                             static_cast<unsigned char>(q[pos + 2]));
      std::string question = q.substr(12, pos + 5 - 12);
      ++questions;
      if (name == "silent.test") continue;
      uint16_t rcode = 0;
      if (name == "fail.test") rcode = 2;
      if (name == "refuse.test") rcode = 5;

      std::vector<RR> answers;
      bool known = false;
      for (auto [it, end] = zone.equal_range(name); it != end; ++it) {
        known = true;
        if (it->second.type == qtype) answers.push_back(it->second);
      }
      std::string reply = q.substr(0, 2);                  // id
      if (!known && rcode == 0) rcode = 3;  // NXDOMAIN
      Put16(reply, static_cast<uint16_t>(0x8180 | rcode));
      Put16(reply, 1);
      Put16(reply, static_cast<uint16_t>(answers.size()));
      Put16(reply, 0);
      Put16(reply, 0);
      reply += question;
      for (const RR& rr : answers) {
        Put16(reply, 0xc00c);  // the question's name
        Put16(reply, rr.type);
        Put16(reply, 1);
        Put16(reply, 0);
        Put16(reply, 60);
        Put16(reply, static_cast<uint16_t>(rr.rdata.size()));
        reply += rr.rdata;
      }
      co_await socket_.async_send_to(asio::buffer(reply), from,
                                     asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  udp::socket socket_;
};

DNSServer::RR MX(uint16_t pref, std::string_view host) {
  std::string rdata;
  Put16(rdata, pref);
  return {kMX, rdata + Name(host)};
}

struct Fixture {
  Fixture() : dns(io) {
    dns.zone.insert({"mx.test", MX(10, "b.mx.test")});
    dns.zone.insert({"mx.test", MX(10, "a.mx.test")});
    dns.zone.insert({"mx.test", MX(5, "c.mx.test")});
    dns.zone.insert({"null.test", MX(0, "")});
    dns.zone.insert({"host.test", {kA, std::string("\x7f\x00\x00\x01", 4)}});
    dns.zone.insert({"host.test", {kAAAA, std::string(15, '\0') + '\x01'}});
    dns.zone.insert({"v4only.test", {kA, std::string("\x7f\x00\x00\x02", 4)}});
    client.DNS = NewAresResolver(io.get_executor(), dns.Address());
    client.Timeout = std::chrono::seconds(5);
  }

  // Runs call, then drops the resolver so its sockets and timers go too.
  template <typename T>
  T Run(asio::awaitable<T> call) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
      client.DNS.reset();
      dns.Close();
    });
    io.run();
    return std::move(*out);
  }

  asio::io_context io;
  DNSServer dns;
  Client client;
};

// The hosts to dial, space-separated, or the flag and detail of the outcome
// for the whole domain.
std::string Show(const std::expected<Strings, Result>& r) {
  if (!r) return std::string(r.error().Permanent ? "P " : "T ") + r.error().Detail;
  std::string out = "dial";
  for (const auto& h : *r) out += " " + h;
  return out;
}

TEST(AresResolver, MXLookupsAreClassifiedAndOnlyAMissingMXFallsBackToTheDomain) {
  struct Case {
    std::string domain;
    std::string outcome;  // a trailing ": " compares as a prefix (the resolver's own words)
    int questions;        // asked of the DNS server; -1: at least one (it may retry)
  };
  for (const Case& c : std::initializer_list<Case>{
           {"mx.test", "dial c.mx.test a.mx.test b.mx.test", 1},
           {"host.test", "dial host.test", 1},  // no MX data: the domain itself
           {"null.test", "P domain does not accept mail (null MX)", 1},
           {"nx.test", "P domain not found", 1},
           {"fail.test", "T lookup MX for fail.test: ", -1},
           {"refuse.test", "T lookup MX for refuse.test: ", -1},
           {"[127.0.0.9]", "dial 127.0.0.9", 0},  // literals are never looked up
           {"[ipv6:2001:db8::9]", "dial 2001:db8::9", 0},
           {"[2001:db8::9]", "P invalid domain", 0},
           {"b\xc3\xbc" "cher.test", "P invalid domain", 0},  // would need IDNA
           {"two..dots.test", "P invalid domain", 0},
       }) {
    Fixture f;
    const std::string got = Show(f.Run(f.client.LookupMXHosts(c.domain)));
    if (c.outcome.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.outcome)) << c.domain << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.domain;
    }
    if (c.questions < 0) {
      EXPECT_GE(f.dns.questions, 1) << c.domain;
    } else {
      EXPECT_EQ(f.dns.questions, c.questions) << c.domain;
    }
  }
}

TEST(AresResolver, AServerThatNeverAnswersTimesOut) {
  Fixture f;
  auto r = f.Run(f.client.DNS->LookupMX("silent.test", std::chrono::milliseconds(200)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "lookup MX for silent.test: timed out");
}

TEST(AresResolver, HostAddressesAndLiterals) {
  using Addrs = std::vector<asio::ip::address>;
  auto v4 = [](const char* t) { return asio::ip::make_address(t); };
  {
    Fixture f;
    auto r = f.Run(f.client.DNS->LookupHost("host.test", std::chrono::seconds(5)));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    Addrs got = *r;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Addrs{v4("127.0.0.1"), v4("::1")}));
  }
  {
    Fixture f;
    auto r = f.Run(f.client.DNS->LookupHost("v4only.test", std::chrono::seconds(5)));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, (Addrs{v4("127.0.0.2")}));
  }
  {
    Fixture f;
    auto r = f.Run(f.client.DNS->LookupHost("2001:db8::7", std::chrono::seconds(5)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Addrs{v4("2001:db8::7")}));
  }
  {
    Fixture f;
    auto r = f.Run(f.client.DNS->LookupHost("nx.test", std::chrono::seconds(5)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind("lookup nx.test: ", 0), 0u) << r.error().Message();
  }
}

// The DNS check's questions: a TXT record of several strings reads as one
// text, A and AAAA separately, PTR through the reverse zone; a name without
// the data is an empty answer, one that does not exist an error wrapping
// ErrDomainNotFound.
TEST(AresResolver, TXTAddressAndPTRQuestions) {
  auto txt = [](std::vector<std::string> strings) {
    std::string rdata;
    for (const auto& s : strings) rdata += static_cast<char>(s.size()) + s;
    return DNSServer::RR{kTXT, rdata};
  };
  const std::string long255(255, 'k');
  const auto run = [&](auto call) {
    Fixture f;
    f.dns.zone.insert({"txt.test", txt({"v=spf1 mx -all"})});
    f.dns.zone.insert({"txt.test", txt({"v=DKIM1; k=rsa; p=", long255, "end"})});
    f.dns.zone.insert({"1.0.0.127.in-addr.arpa", {kPTR, Name("mx.host.test")}});
    f.dns.zone.insert(
        {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa",
         {kPTR, Name("six.host.test")}});
    return f.Run(call(f.client.DNS, std::chrono::seconds(5)));
  };
  using Texts = std::vector<std::string>;
  auto texts = run([](auto dns, auto t) { return dns->LookupTXT("txt.test", t); });
  ASSERT_TRUE(texts) << texts.error().Message();
  std::sort(texts->begin(), texts->end());
  EXPECT_EQ(*texts, (Texts{"v=DKIM1; k=rsa; p=" + long255 + "end", "v=spf1 mx -all"}));
  auto none = run([](auto dns, auto t) { return dns->LookupTXT("host.test", t); });
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto nx = run([](auto dns, auto t) { return dns->LookupTXT("nx.test", t); });
  ASSERT_FALSE(nx);
  EXPECT_TRUE(nx.error().Is(ErrDomainNotFound)) << nx.error().Message();
  EXPECT_EQ(nx.error().Message(), "lookup TXT for nx.test: domain not found");

  using Addrs = std::vector<asio::ip::address>;
  auto a = run([](auto dns, auto t) { return dns->LookupAddresses("host.test", false, t); });
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, Addrs{asio::ip::make_address("127.0.0.1")});
  auto aaaa = run([](auto dns, auto t) { return dns->LookupAddresses("host.test", true, t); });
  ASSERT_TRUE(aaaa) << aaaa.error().Message();
  EXPECT_EQ(*aaaa, Addrs{asio::ip::make_address("::1")});
  auto noSix = run([](auto dns, auto t) { return dns->LookupAddresses("v4only.test", true, t); });
  ASSERT_TRUE(noSix) << noSix.error().Message();
  EXPECT_TRUE(noSix->empty());

  auto ptr = run([](auto dns, auto t) {
    return dns->LookupPTR(asio::ip::make_address("127.0.0.1"), t);
  });
  ASSERT_TRUE(ptr) << ptr.error().Message();
  EXPECT_EQ(*ptr, Texts{"mx.host.test"});
  auto ptr6 = run([](auto dns, auto t) { return dns->LookupPTR(asio::ip::make_address("::1"), t); });
  ASSERT_TRUE(ptr6) << ptr6.error().Message();
  EXPECT_EQ(*ptr6, Texts{"six.host.test"});
  auto noPtr = run([](auto dns, auto t) {
    return dns->LookupPTR(asio::ip::make_address("127.0.0.2"), t);
  });
  ASSERT_FALSE(noPtr);
  EXPECT_TRUE(noPtr.error().Is(ErrDomainNotFound));
}

TEST(AresResolver, ManyQuestionsAtOnceShareOneChannel) {
  Fixture f;
  auto resolver = f.client.DNS;
  std::vector<std::string> got(20);
  int pending = static_cast<int>(got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    asio::co_spawn(
        f.io,
        [&, i]() -> asio::awaitable<void> {
          got[i] = Show(co_await f.client.LookupMXHosts(i % 2 == 0 ? "mx.test" : "nx.test"));
          if (--pending == 0) {
            f.client.DNS.reset();
            resolver.reset();
            f.dns.Close();
          }
        },
        asio::detached);
  }
  f.io.run();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], i % 2 == 0 ? "dial c.mx.test a.mx.test b.mx.test" : "P domain not found");
  }
}

TEST(AresResolver, ABadServerListIsALookupError) {
  asio::io_context io;
  auto resolver = NewAresResolver(io.get_executor(), "not an address");
  std::optional<base::Result<std::vector<MXRecord>>> out;
  asio::co_spawn(io, resolver->LookupMX("mx.test", std::chrono::seconds(1)),
                 [&](std::exception_ptr, base::Result<std::vector<MXRecord>> r) { out = r; });
  io.run();
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().Message().rfind("lookup MX for mx.test: resolver servers", 0), 0u)
      << out->error().Message();
}

}  // namespace
}  // namespace postern::deliver
