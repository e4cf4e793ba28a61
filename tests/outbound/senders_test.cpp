// Both senders as the queue manager drives them: production forwards carry
// the trace lines; the development sender
// writes exact outbox copies, logs them, and turns a write failure into a
// Temporary result.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../deliver/peer.h"
#include "base/blocking.h"
#include "base/fs.h"
#include "base/log.h"
#include "devmode/outbox.h"
#include "dkim/metrics.h"
#include "dkim/signer.h"
#include "dkim/verify.h"
#include "outbound/dev.h"
#include "outbound/production.h"
#include "support/tempdir.h"

namespace postern::outbound {
namespace {

using namespace deliver::testing;  // NOLINT: the test doubles
using Strings = std::vector<std::string>;

std::string Str(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "<absent>";
}

TEST(Production, ForwardPutsTheTraceLinesFirstAndKeepsTheEnvelopeSender) {
  asio::io_context io;
  auto dns = std::make_shared<FakeResolver>();
  dns->mx["there.test"] = {{"127.0.0.1", 10}};
  Peer peer(io, {Accepting()});
  deliver::Client client;
  client.Hostname = "mx.here.test";
  client.Timeout = std::chrono::seconds(10);
  client.DNS = dns;
  client.Port = peer.Port();
  const Production sender(client);
  const std::string raw = "Subject: x\r\n\r\nbody\r\n";

  deliver::Result fwd;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        fwd = co_await sender.Forward("mx.here.test", "a@origin.test", "b@there.test", raw,
                                      "q1:relay_smtp");
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        peer.Close();
      });
  io.run();

  EXPECT_TRUE(fwd.Success) << fwd.Detail;
  const auto& seen = peer.Connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].commands[1], "MAIL FROM:<a@origin.test>");
  EXPECT_EQ(seen[0].data,
            "X-Forwarded-By: mx.here.test\r\nX-Original-Envelope-To: b@there.test\r\n" + raw +
                ".\r\n");
}

// A copy with a signing domain leaves with one signature per key on top of
// everything, the trace lines below them, and both verify; a domain the
// keyring has no key for leaves unsigned, logged and counted, not held back.
TEST(Production, SignedCopiesCarryTheirSignaturesOnTop) {
  asio::io_context io;
  auto dns = std::make_shared<FakeResolver>();
  dns->mx["there.test"] = {{"127.0.0.1", 10}};
  Peer peer(io, {Accepting(), Accepting()});
  deliver::Client client;
  client.Hostname = "mx.here.test";
  client.Timeout = std::chrono::seconds(10);
  client.DNS = dns;
  client.Port = peer.Port();
  auto rsa = dkim::PrivateKey::Generate(dkim::Algorithm::RSA);
  auto ed = dkim::PrivateKey::Generate(dkim::Algorithm::Ed25519);
  ASSERT_TRUE(rsa && ed);
  auto signer = std::make_shared<const dkim::Signer>(
      std::map<std::string, std::vector<dkim::SigningKey>, std::less<>>{
          {"example.org", {{"r1", *rsa}, {"e1", *ed}}}});
  postern::testing::TempDir tmp;
  const std::string logPath = tmp.path() + "/log.jsonl";
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto log = base::NewJSONLogger(fd);
  base::BlockingPool pool(1);
  const Production sender(client, Signing{signer, &pool, log.get()});
  const std::string raw =
      "From: Alice <alice@example.org>\r\nTo: b@there.test\r\nSubject: x\r\n\r\nbody\r\n";

  deliver::Result good, stray;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        good = co_await sender.Forward("mx.here.test", "alice@example.org", "b@there.test", raw,
                                       "q1:relay_smtp", "example.org");
        stray = co_await sender.Forward("mx.here.test", "x@unknown.test", "b@there.test", raw,
                                        "q2:relay_smtp", "unknown.test");
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        peer.Close();
      });
  io.run();
  ::close(fd);

  ASSERT_TRUE(good.Success) << good.Detail;
  ASSERT_TRUE(stray.Success) << stray.Detail;
  const auto& seen = peer.Connections();
  ASSERT_EQ(seen.size(), 2u);
  const std::string trace =
      "X-Forwarded-By: mx.here.test\r\nX-Original-Envelope-To: b@there.test\r\n" + raw;
  const std::string sent = seen[0].data.substr(0, seen[0].data.size() - 3);  // the final "."
  ASSERT_TRUE(sent.starts_with("DKIM-Signature: v=1; a=rsa-sha256;")) << sent;
  const size_t second = sent.find("\r\nDKIM-Signature: v=1; a=ed25519-sha256;");
  ASSERT_NE(second, std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\r\n" + trace)) << sent;
  EXPECT_EQ(dkim::testing::Verify(sent, 0, rsa->PublicKey()), "");
  EXPECT_EQ(dkim::testing::Verify(sent, 1, ed->PublicKey()), "");
  EXPECT_EQ(seen[1].data, trace + ".\r\n");

  auto logs = base::ReadFile(logPath);
  ASSERT_TRUE(logs);
  EXPECT_NE(logs->find("\"msg\":\"dkim_signed\",\"note\":\"q1:relay_smtp\",\"domain\":\"example.org\","
                       "\"selectors\":\"r1,e1\""),
            std::string::npos)
      << *logs;
  EXPECT_NE(logs->find("\"msg\":\"dkim_sign_failed\",\"note\":\"q2:relay_smtp\""),
            std::string::npos)
      << *logs;
  base::MetricsText page;
  dkim::Metrics().Write(page);
  const std::string text = page.Take();
  EXPECT_NE(text.find("postern_dkim_signed_total{domain=\"example.org\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("postern_dkim_sign_failures_total{domain=\"unknown.test\"} 1\n"),
            std::string::npos)
      << text;
}

// A scratch data directory and a log file, both removed afterwards.
struct DevFixture {
  DevFixture() {
    log_path = dir + "/log.jsonl";
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log = base::NewJSONLogger(log_fd);
    data = dir + "/data";
  }
  ~DevFixture() { ::close(log_fd); }

  template <typename F>
  deliver::Result Run(F call) {
    asio::io_context io;
    deliver::Result out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await call(); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    return out;
  }

  std::vector<boost::json::object> Logs() const {
    std::vector<boost::json::object> out;
    auto text = base::ReadFile(log_path);
    const std::string content = text ? *text : std::string();
    std::string_view rest = content;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      boost::system::error_code ec;
      auto v = boost::json::parse(rest.substr(0, nl), ec);
      if (ec || !v.is_object()) {
        ADD_FAILURE() << "not a JSON log line: " << rest.substr(0, nl);
      } else {
        out.push_back(v.as_object());
      }
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
    return out;
  }

  Strings Outbox() const {
    auto files = devmode::ListOutboxFiles(data);
    return files ? *files : Strings{"<error " + files.error().Message() + ">"};
  }

  std::string Read(const std::string& name) const {
    auto text = base::ReadFile(devmode::OutboxDir(data) + "/" + name);
    return text ? *text : "<missing " + name + ">";
  }

  // The metadata file of an outbox copy, checked against the exact bytes
  // the outbox writes for the given fields (the time is taken from the file).
  void ExpectMeta(const std::string& eml, const std::string& from, const std::string& to,
                  const std::string& host, const std::string& note) const {
    std::string json = Read(eml.substr(0, eml.size() - 4) + ".meta.json");
    auto stamp = base::ParseRFC3339(
        std::string(boost::json::parse(json).as_object().at("timestamp").as_string()));
    ASSERT_TRUE(stamp.has_value()) << json;
    devmode::OutboxMeta want{*stamp, "forward", from, to, host, note, "fwd"};
    EXPECT_EQ(json, devmode::EncodeOutboxMeta(want));
  }

  postern::testing::TempDir tmp;
  const std::string dir = tmp.path();
  std::string data, log_path;
  int log_fd = -1;
  std::unique_ptr<base::Logger> log;
  base::BlockingPool pool{2};
};

TEST(Dev, ForwardStoresTheExactMessageAndItsMetadata) {
  struct Case {
    std::string from;
    std::string note;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"alice@origin.test", "1700000000000000000-00ff00ff00ff00ff:forward"},
           {"", ""},  // null sender: envelope_from ""; no note: member left out
       }) {
    DevFixture f;
    Dev dev(f.data, "dev.here.test", f.log.get(), &f.pool);
    const std::string raw = "Subject: x\r\n\r\n.line\r\nno final newline";
    deliver::Result r = f.Run(
        [&] { return dev.Forward("cfg.here.test", c.from, "bob@there.test", raw, c.note); });
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Detail, "dev fake outbound stored");
    Strings files = f.Outbox();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with("-fwd.eml")) << files[0];
    EXPECT_EQ(f.Read(files[0]), raw);  // no trace lines, no stuffing
    f.ExpectMeta(files[0], c.from, "bob@there.test", "cfg.here.test", c.note);
    auto logs = f.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(Str(logs[0], "msg"), "dev_outbox_forward");
    EXPECT_EQ(Str(logs[0], "level"), "INFO");
    EXPECT_EQ(Str(logs[0], "to"), "bob@there.test");
    EXPECT_EQ(Str(logs[0], "note"), c.note);
  }
}

TEST(Dev, WithoutAPoolOrALoggerTheCopyIsStillWritten) {
  DevFixture f;
  Dev inline_dev(f.data, "dev.here.test", nullptr, nullptr);
  deliver::Result one = f.Run([&] { return inline_dev.Forward("h", "", "z@x.test", "y", ""); });
  EXPECT_TRUE(one.Success);
  EXPECT_EQ(f.Outbox().size(), 1u);
  EXPECT_TRUE(f.Logs().empty());
}

TEST(Dev, AnUnwritableOutboxIsTemporaryAndLogged) {
  DevFixture f;
  ASSERT_TRUE(base::WriteFileAtomic(f.data, "a file where the data directory should be"));
  Dev dev(f.data, "dev.here.test", f.log.get(), &f.pool);

  deliver::Result fwd =
      f.Run([&] { return dev.Forward("h", "s@o.test", "bob@there.test", "x", "n"); });
  EXPECT_TRUE(fwd.Temporary);
  EXPECT_FALSE(fwd.Detail.empty());

  auto logs = f.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(Str(logs[0], "msg"), "dev_outbox_write_failed");
  EXPECT_EQ(Str(logs[0], "level"), "ERROR");
  EXPECT_EQ(Str(logs[0], "to"), "bob@there.test");
  EXPECT_EQ(Str(logs[0], "err"), fwd.Detail);
}

}  // namespace
}  // namespace postern::outbound
