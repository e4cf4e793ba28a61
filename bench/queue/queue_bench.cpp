// Enqueue throughput on a real disk next to the raw rate of one durable
// 4 KiB file write (write + fsync + rename), measured in the same run the
// same way: W submitters on one io thread handing work to the 8-thread
// blocking pool, as SMTP sessions do. Rates are per second; the scratch
// directory must not be tmpfs, or the fsyncs cost nothing.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking.h"
#include "base/fs.h"
#include "message/meta.h"
#include "queue/repository.h"

namespace postern {

namespace asio = boost::asio;

constexpr int kMessagesPerRound = 256;
constexpr long kTmpfsMagic = 0x01021994;

// Created on first use, removed by main after the run.
const std::string& scratchRoot() {
  static const std::string root = [] {
    const char* env = std::getenv("POSTERN_BENCH_DIR");
    std::string tmpl = std::string(env != nullptr ? env : ".") + "/queue-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    struct statfs fs {};
    if (::statfs(tmpl.c_str(), &fs) == 0 && fs.f_type == kTmpfsMagic) {
      std::fprintf(stderr, "warning: %s is on tmpfs; fsync costs nothing there\n", tmpl.c_str());
    }
    return tmpl;
  }();
  return root;
}

namespace {

const std::string& body4K() {
  static const std::string body = [] {
    std::string b = "From: a@example.org\r\nTo: b@example.com\r\nSubject: bench\r\n\r\n";
    while (b.size() < 4096) b += std::string(62, 'x') + "\r\n";
    b.resize(4094);
    b += "\r\n";
    return b;
  }();
  return body;
}

message::Meta metaFor(const std::string& id) {
  message::Meta m;
  m.QueueID = id;
  m.CreatedAt = base::Time::Now();
  m.NextAttempt = m.CreatedAt;
  m.Envelope.MailFrom = "a@example.org";
  m.Envelope.RcptTo = std::vector<std::string>{"b@example.com"};
  m.ParsedHeaders = {{"Date", ""}, {"From", "a@example.org"}, {"Subject", "bench"},
                     {"To", "b@example.com"}};
  m.Delivery = message::DeliveryState{std::vector<message::DeliveryAction>{
      {std::string(message::kActionLocalInbox), "b@example.com", "", false}}};
  return m;
}

// Runs `total` operations from `writers` submitter coroutines through the
// pool; op(i) must be safe to call concurrently for different i.
void runRound(base::BlockingPool& pool, int writers, int total,
              const std::function<bool(int)>& op) {
  asio::io_context io;
  int next = 0;
  int failures = 0;
  for (int w = 0; w < writers; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (next < total) {
            const int i = next++;
            const bool ok = co_await base::RunBlocking(pool, [&op, i] { return op(i); });
            if (!ok) ++failures;
          }
        },
        asio::detached);
  }
  io.run();
  if (failures > 0) std::fprintf(stderr, "%d operations failed\n", failures);
}

void syncFS(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

void clearDir(const std::string& dir) {
  if (auto entries = base::ReadDir(dir)) {
    for (const auto& e : *entries) (void)base::RemoveFile(base::JoinPath(dir, e.name));
  }
}

// One iteration = a round of Enqueue and a round of raw durable writes,
// alternated so that both see the same disk and the same background load
// (the machine is shared); the counters give each rate and their ratio.
void BM_EnqueueVsRaw(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const std::string scratch = scratchRoot() + "/w" + std::to_string(writers);
  auto repo = queue::NewRepository(scratch + "/queue");
  const std::string rawDir = scratch + "/raw";
  if (!repo || !base::MkdirAll(rawDir)) {
    state.SkipWithError("cannot create the scratch directories");
    return;
  }
  base::BlockingPool pool(8);  // the server's blocking pool size
  std::vector<message::Meta> metas;
  std::vector<std::string> rawPaths;
  for (int i = 0; i < kMessagesPerRound; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "1765769125%09d-%016x", i, i);
    metas.push_back(metaFor(id));
    rawPaths.push_back(rawDir + "/" + id + ".eml");
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration enqueueTime{};
  Clock::duration rawTime{};
  auto rawRound = [&] {
    runRound(pool, writers, kMessagesPerRound,
             [&](int i) { return base::WriteFileAtomic(rawPaths[i], body4K()).has_value(); });
  };
  auto enqueueRound = [&] {
    runRound(pool, writers, kMessagesPerRound,
             [&](int i) { return repo->Enqueue(metas[i], body4K()).has_value(); });
  };
  bool rawFirst = true;
  for (auto _ : state) {
    // Alternate the order so that neither kind always follows the other's
    // cleanup or meets the same phase of the background load.
    const auto t0 = Clock::now();
    rawFirst ? rawRound() : enqueueRound();
    const auto t1 = Clock::now();
    rawFirst ? enqueueRound() : rawRound();
    const auto t2 = Clock::now();
    const auto enqueued = rawFirst ? t2 - t1 : t1 - t0;
    rawTime += rawFirst ? t1 - t0 : t2 - t1;
    enqueueTime += enqueued;
    state.SetIterationTime(std::chrono::duration<double>(enqueued).count());
    rawFirst = !rawFirst;
    // Unlinks flushed here, untimed, so no round pays for the last one's files.
    clearDir(rawDir);
    clearDir(repo->IncomingPath());
    syncFS(rawDir);
  }
  const double n = static_cast<double>(state.iterations()) * kMessagesPerRound;
  const double enqueueRate = n / std::chrono::duration<double>(enqueueTime).count();
  const double rawRate = n / std::chrono::duration<double>(rawTime).count();
  state.counters["enqueue_msgs_per_s"] = enqueueRate;
  state.counters["raw_writes_per_s"] = rawRate;
  state.counters["ratio"] = enqueueRate / rawRate;
}

BENCHMARK(BM_EnqueueVsRaw)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace postern

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(postern::scratchRoot(), ec);
  return 0;
}
