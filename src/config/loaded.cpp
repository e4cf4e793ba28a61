// The shared Loaded record: a file path and the current document and
// compiled configuration, both immutable snapshots swapped under one mutex,
// so a reader always gets each whole and both of one instant (the document
// may be ahead of the compiled record after an edit; see SetRoot), and the
// lock that serialises every change of the document. Thread-safe.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "config/config.h"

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

}  // namespace postern::config
