// Scaffolding for the queue manager tests: a real queue and data directory
// under the test temp dir, a scripted fake sender that can be held at a gate,
// an engine stand-in whose configuration and sender can be taken away, and
// the JSON log lines (DEBUG included) read back as objects.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "localdelivery/mailbox_store.h"
#include "message/meta.h"
#include "outbound/sender.h"
#include "qmgr/manager.h"
#include "queue/repository.h"
#include "router/router.h"
#include "support/tempdir.h"

namespace postern::qmgr::testing {

namespace asio = boost::asio;

// One call the manager made into the sender.
struct SentCall {
  std::string hostname;
  std::string mailFrom;
  std::string to;
  std::string note;
  std::string raw;
  std::string dkimDomain{};
};

class FakeSender final : public outbound::Sender {
 public:
  explicit FakeSender(asio::any_io_executor ex) : gate_(ex) {
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  // Results for `to` in call order; when the script runs out the answer is
  // success.
  void script(const std::string& to, std::vector<deliver::Result> results) {
    for (auto& r : results) scripts_[to].push_back(std::move(r));
  }
  // While closed, every call records its start and then waits.
  void closeGate() { closed_ = true; }
  void openGate() {
    closed_ = false;
    gate_.cancel();
  }

  std::vector<SentCall> calls;
  std::vector<std::string> events;  // "start <to>", "end <to>"
  std::set<std::string> throwFor;   // targets whose call throws (a bug in a sender)
  // Called with the target as each call begins, before it is answered.
  std::function<void(const std::string& to)> onCall;

  asio::awaitable<deliver::Result> Forward(std::string_view hostname, std::string_view mailFrom,
                                           std::string_view to, const deliver::Body& body,
                                           std::string_view note,
                                           std::string_view dkimDomain = {}) const override {
    auto* self = const_cast<FakeSender*>(this);
    // In place: a test's messages are small.
    auto raw = body.ReadAllBlocking();
    self->calls.push_back({std::string(hostname), std::string(mailFrom), std::string(to),
                           std::string(note), raw ? std::move(*raw) : "<unreadable>",
                           std::string(dkimDomain)});
    if (onCall) onCall(std::string(to));
    co_return co_await self->answer(std::string(to));
  }

 private:
  asio::awaitable<deliver::Result> answer(std::string to) {
    events.push_back("start " + to);
    while (closed_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    events.push_back("end " + to);
    if (throwFor.contains(to)) throw std::runtime_error("sender bug for " + to);
    auto& queue = scripts_[to];
    if (queue.empty()) co_return deliver::Result::Ok("250 2.0.0 ok " + to);
    deliver::Result r = queue.front();
    queue.pop_front();
    co_return r;
  }

  asio::steady_timer gate_;
  bool closed_ = false;
  std::map<std::string, std::deque<deliver::Result>> scripts_;
};

class FakeEngine final : public Engine {
 public:
  std::shared_ptr<const config::Config> ActiveConfig() const override { return cfg; }
  std::shared_ptr<const outbound::Sender> ActiveSender() const override { return sender; }
  std::shared_ptr<const router::Router> ActiveRouter() const override { return router; }
  std::shared_ptr<const localdelivery::MailboxStore> ActiveStore() const override {
    return store ? store : Engine::ActiveStore();
  }

  std::shared_ptr<const config::Config> cfg;
  // None: the store the configuration asks for.
  std::shared_ptr<const localdelivery::MailboxStore> store;
  std::shared_ptr<const outbound::Sender> sender;
  std::shared_ptr<const router::Router> router;
};

inline message::DeliveryAction local(std::string mailbox) {
  return {std::string(message::kActionLocalInbox), std::move(mailbox), "", false};
}
inline message::DeliveryAction forward(std::string to) {
  return {std::string(message::kActionForward), "", std::move(to), false};
}
inline message::DeliveryAction relay(std::string to) {
  return {std::string(message::kActionRelaySMTP), "", std::move(to), false};
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = queue::NewRepository(dir_ + "/queue");
    ASSERT_TRUE(repo.has_value()) << repo.error().Message();
    repo_.emplace(*repo);
    logPath_ = dir_ + "/log.jsonl";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0640);
    ASSERT_GE(logFd_, 0);
    log_ = base::NewJSONLogger(logFd_, base::Level::Debug);
    sender_ = std::make_shared<FakeSender>(io_.get_executor());
    engine_ = std::make_shared<FakeEngine>();
    engine_->sender = sender_;
    configure(4);
  }
  void TearDown() override { ::close(logFd_); }

  // A fresh manager reading this concurrency from the configuration, the
  // rest of which comes from base.
  void configure(int64_t concurrency, const config::Config& base = {}) {
    auto cfg = std::make_shared<config::Config>(base);
    cfg->Hostname = "mx.example.net";
    cfg->DataPath = dir_ + "/data";
    cfg->DeliverConcurrency = concurrency;
    engine_->cfg = cfg;
    auto m = New(engine_, *repo_, log_.get(), Runtime{io_.get_executor(), &pool_});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    mgr_ = *m;
  }

  // Accepts a message into incoming as intake would.
  message::Meta enqueue(const std::string& id, std::optional<std::vector<message::DeliveryAction>> plan,
                        const std::string& raw = "Subject: hi\r\n\r\nbody\r\n") {
    message::Meta m;
    m.QueueID = id;
    m.CreatedAt = createdAt_;
    m.NextAttempt = m.CreatedAt;
    m.Envelope.MailFrom = "alice@example.org";
    m.Envelope.RcptTo = std::vector<std::string>{"bob@example.com"};
    if (plan) m.Delivery = message::DeliveryState{std::move(*plan)};
    auto st = repo_->Enqueue(m, raw);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return m;
  }

  // Starts one scan at now and runs the loop until the scan and every
  // delivery it started have finished.
  void scan(const base::Time& now) {
    startScan(now);
    io_.restart();
    io_.run();
    ASSERT_TRUE(scanDone_);
  }
  void startScan(const base::Time& now) {
    scanDone_ = false;
    asio::co_spawn(io_, mgr_->tick(ctx_, now), [this](std::exception_ptr e) {
      ASSERT_FALSE(e);
      scanDone_ = true;
    });
  }
  // Runs one of the manager's awaitable steps to completion.
  base::Status complete(asio::awaitable<base::Status> step) {
    std::optional<base::Status> result;
    asio::co_spawn(io_, std::move(step), [&](std::exception_ptr e, base::Status st) {
      EXPECT_FALSE(e);
      result = std::move(st);
    });
    io_.restart();
    io_.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(base::Status{});
  }
  // Runs handlers one at a time until pred holds (something must be pending).
  void runUntil(const std::function<bool()>& pred) {
    io_.restart();
    while (!pred()) ASSERT_GT(io_.run_one(), 0u) << "nothing left to run";
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  bool exists(const std::string& rel) const { return ::access(path(rel).c_str(), F_OK) == 0; }
  // Complete identifiers per state directory.
  std::vector<std::string> idsIn(const std::string& state) const {
    std::vector<std::string> out;
    auto entries = base::ReadDir(path("queue/" + state));
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : entries.value_or(std::vector<base::DirEntry>{})) {
      const std::string suffix = ".meta.json";
      if (e.name.size() > suffix.size() && e.name.ends_with(suffix)) {
        out.push_back(e.name.substr(0, e.name.size() - suffix.size()));
      }
    }
    return out;
  }
  message::Meta metaIn(const std::string& state, const std::string& id) const {
    auto m = repo_->ReadMeta(path("queue/" + state), id);
    EXPECT_TRUE(m.has_value()) << state << "/" << id;
    return m.value_or(message::Meta{});
  }

  // Every log line as a JSON object.
  std::vector<boost::json::object> logs() const {
    std::vector<boost::json::object> out;
    auto text = base::ReadFile(logPath_);
    EXPECT_TRUE(text.has_value());
    size_t pos = 0;
    const std::string& t = *text;
    while (pos < t.size()) {
      size_t end = t.find('\n', pos);
      if (end == std::string::npos) end = t.size();
      out.push_back(boost::json::parse(t.substr(pos, end - pos)).as_object());
      pos = end + 1;
    }
    return out;
  }
  // "LEVEL msg" per line, promotions left out, for comparing event sequences.
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& o : logs()) {
      const std::string msg(o.at("msg").as_string());
      if (msg == "qmgr_promoted") continue;
      out.push_back(std::string(o.at("level").as_string()) + " " + msg);
    }
    return out;
  }
  std::optional<boost::json::object> event(const std::string& msg) const {
    for (const auto& o : logs()) {
      if (o.at("msg").as_string() == msg) return o;
    }
    return std::nullopt;
  }
  // The attribute keys of an event after time, level and msg, in order.
  static std::vector<std::string> attrKeys(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) {
      const std::string k(kv.key());
      if (k != "time" && k != "level" && k != "msg") keys.push_back(k);
    }
    return keys;
  }

  asio::io_context io_;
  base::BlockingPool pool_{2};
  base::Context ctx_{io_.get_executor()};
  postern::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::optional<queue::Repository> repo_;
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<base::Logger> log_;
  std::shared_ptr<FakeSender> sender_;
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<Manager> mgr_;
  bool scanDone_ = false;
  // The creation time enqueue gives the messages it makes.
  base::Time createdAt_ = *base::ParseRFC3339("2025-12-15T03:00:00Z");
};

inline base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

}  // namespace postern::qmgr::testing
