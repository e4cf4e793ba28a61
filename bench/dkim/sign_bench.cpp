// The CPU cost of signing one message, as the production sender does it for
// each copy that leaves: split the header block, hash the relaxed body,
// sign the headers, once with RSA-2048 and once with Ed25519, and both
// together, for messages of 4 KiB and 1 MiB. Keys are made once per run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dkim/key.h"
#include "dkim/sign.h"

namespace {

using postern::dkim::Algorithm;
using postern::dkim::PrivateKey;
using postern::dkim::SigningKey;

std::string message(size_t bytes) {
  std::string m =
      "From: Alice <alice@example.org>\r\nTo: bob@far.test\r\nSubject: bench\r\n"
      "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nMessage-ID: <bench@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  while (m.size() < bytes) m += line;
  return m;
}

const PrivateKey& key(Algorithm a) {
  static const PrivateKey rsa = *PrivateKey::Generate(Algorithm::RSA);
  static const PrivateKey ed = *PrivateKey::Generate(Algorithm::Ed25519);
  return a == Algorithm::RSA ? rsa : ed;
}

// range(0): message size; range(1): 0 RSA, 1 Ed25519, 2 both.
void BM_Sign(benchmark::State& state) {
  const std::string msg = message(static_cast<size_t>(state.range(0)));
  std::vector<SigningKey> keys;
  if (state.range(1) != 1) keys.push_back({"r", key(Algorithm::RSA)});
  if (state.range(1) != 0) keys.push_back({"e", key(Algorithm::Ed25519)});
  for (auto _ : state) {
    auto fields = postern::dkim::Sign(msg, "example.org", keys, 1700000000);
    benchmark::DoNotOptimize(fields);
  }
  state.SetLabel(state.range(1) == 0 ? "rsa-2048" : state.range(1) == 1 ? "ed25519" : "both");
}
BENCHMARK(BM_Sign)->ArgsProduct({{4096, 1 << 20}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
