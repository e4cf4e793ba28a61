// The frame every mutation runs in and the way a changed document reaches
// the file and memory: copy, change, trial compile, durable save, swap.
// Crash-safe by order: memory changes only after the file holds the whole
// new document, so a failure at any step leaves file and memory as they were.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "control/internal.h"
#include "control/service.h"

namespace postern::control {

base::Result<config::Root> cloneRoot(const config::Root& root) {
  // Through text rather than a plain copy: the copy is exactly what the file
  // would say, so the trial compile proves what will actually be loaded.
  return config::ParseYAML(config::EncodeYAML(root));
}

base::Result<config::Config> validateMutableRoot(const config::Root& root) {
  // Compilation may add to the document it is given (demo entries,
  // development settings); those additions must not be saved, so it gets a
  // copy of its own.
  auto trial = cloneRoot(root);
  if (!trial) return std::unexpected(trial.error());
  return config::CompileTest(*trial);
}

base::Status Service::ensureLoaded() const {
  if (!loaded_) return base::Fail(config::ErrNilDocument);
  if (base::TrimSpace(loaded_->Path()).empty()) return base::Fail(ErrNoConfigPath);
  return {};
}

base::Status Service::mutate(const Change& change, bool replayable) {
  // The document as this change found it, before it waited its turn: a
  // change that another one overtook is judged against both.
  const auto arrival = loaded_ ? loaded_->CurrentRoot() : nullptr;
  if (afterArrival_) afterArrival_();
  std::unique_lock lock(mu_);
  if (auto st = ensureLoaded(); !st) return st;
  // From here to the swap no other instance and no engine reload may change
  // the document, or one of the changes would be lost.
  const auto edits = loaded_->LockEdits();
  const auto current = loaded_->CurrentRoot();
  if (!current) return base::Fail(config::ErrNilDocument);
  auto copy = cloneRoot(*current);
  if (!copy) return std::unexpected(copy.error());
  if (auto st = change(*copy); !st) return st;
  auto compiled = validateMutableRoot(*copy);
  if (!compiled) {
    // Valid on the document it was sent against, invalid only after a
    // concurrent change landed first: the two changes conflict, and the
    // client should look again rather than suspect the server.
    if (replayable && arrival && arrival != current && compilesOn(*arrival, change)) {
      return std::unexpected(
          base::Error::WithDetail(ErrConcurrentChange, compiled.error().Message()));
    }
    return std::unexpected(compiled.error());
  }
  return persistTrial(std::move(*copy));
}

bool Service::compilesOn(const config::Root& document, const Change& change) {
  auto copy = cloneRoot(document);
  if (!copy || !change(*copy)) return false;
  return validateMutableRoot(*copy).has_value();
}

// Order matters for crash safety: nothing reaches memory before the file
// holds it durably. The caller has proven the copy by a trial compile.
base::Status Service::persistTrial(config::Root copy) {
  if (auto st = config::SaveYAML(loaded_->Path(), copy); !st) return st;
  loaded_->SetRoot(std::make_shared<const config::Root>(std::move(copy)));
  lastPersisted_ = clockNow();
  // The IMAP passwd-file is left alone: it follows the configuration in
  // force, which changes at the apply, as SMTP logins do.
  return {};
}

}  // namespace postern::control
