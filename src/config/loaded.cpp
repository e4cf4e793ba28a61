// The shared Loaded record: a file path and the current document and
// compiled configuration, both immutable snapshots swapped under one mutex,
// so a reader always gets a matching pair, and the lock that serialises
// every change of the document. Thread-safe; errors are values.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

const base::Error ErrNilDocument("nil loaded config");

Loaded::Loaded(std::string path, std::shared_ptr<const Root> root,
               std::shared_ptr<const Config> cfg, std::vector<UnknownKey> unknown)
    : path_(std::move(path)),
      unknown_(std::move(unknown)),
      root_(std::move(root)),
      config_(std::move(cfg)) {}

std::shared_ptr<const Root> Loaded::CurrentRoot() const {
  std::lock_guard lock(mu_);
  return root_;
}

std::shared_ptr<const Config> Loaded::CurrentConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

Loaded::View Loaded::Current() const {
  std::lock_guard lock(mu_);
  return View{root_, config_};
}

std::unique_lock<std::mutex> Loaded::LockEdits() const { return std::unique_lock(edits_); }

void Loaded::Set(std::shared_ptr<const Root> root, std::shared_ptr<const Config> cfg) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
  config_ = std::move(cfg);
}

void Loaded::SetRoot(std::shared_ptr<const Root> root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

base::Status Loaded::Recompile() {
  const auto edits = LockEdits();
  auto current = CurrentRoot();
  if (!current) return base::Fail(ErrNilDocument);
  // Compilation may change the document (development block, demo seeding),
  // so it works on a copy; the copy becomes the new current document.
  auto next = std::make_shared<Root>(*current);
  auto cfg = compileRoot(*next);
  if (!cfg) return std::unexpected(cfg.error());
  Set(std::move(next), std::make_shared<const Config>(std::move(*cfg)));
  return {};
}

}  // namespace postern::config
