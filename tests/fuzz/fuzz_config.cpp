// Fuzz target: the YAML configuration, read and compiled as at start-up and
// at every reload. A document that parses must save (as the control service
// does) to a text that parses back to a document saving to the same text,
// or an edit made through the console would change other settings on disk.
// A document that compiles must yield a usable record and a router. TLS
// file paths are pointed at files that do not exist: what is fuzzed here is
// the configuration, not whatever file an input could name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_support.h"
#include "router/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace postern;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = config::ParseYAML(text);
  if (!root) return 0;

  const std::string saved = config::EncodeYAML(*root);
  auto reread = config::ParseYAML(saved);
  fuzz::Check(reread.has_value(), "a saved configuration parses");
  fuzz::Check(config::EncodeYAML(*reread) == saved, "saving is a fixed point");

  root->TLS.CertFile = "/nonexistent/postern-fuzz/cert.pem";
  root->TLS.KeyFile = "/nonexistent/postern-fuzz/key.pem";
  auto cfg = config::CompileTest(*root);
  if (!cfg) return 0;
  fuzz::Check(cfg->MaxMessageBytes > 0, "a compiled size limit is positive");
  fuzz::Check(cfg->DeliverConcurrency > 0, "a compiled concurrency is positive");
  fuzz::Check(cfg->QMGRScanIntervalDuration() > base::Duration::zero(),
              "a compiled scan interval is positive");
  auto rt = router::Router::New(cfg->DomainYAMLs(), cfg->MailboxYAMLs(), cfg->AliasYAMLs());
  fuzz::Check(rt.has_value(), "a compiled configuration builds a router");
  return 0;
}
