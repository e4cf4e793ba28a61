// The service's read side: a small status record and the document exported
// as YAML text. Both read one immutable snapshot of the shared document, so
// they never see half of a change. Errors are values.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "control/service.h"

namespace postern::control {

Status Service::Status() const { return StatusWithView().Status; }

Service::StatusView Service::StatusWithView() const {
  std::shared_lock lock(mu_);
  StatusView out;
  out.Status.LastPersisted = lastPersisted_;
  if (!loaded_) return out;
  out.Status.ConfigPath = loaded_->Path();
  out.View = loaded_->Current();
  if (const auto& root = out.View.Root) {
    out.Status.DomainCount = static_cast<int64_t>(root->Domains.size());
    out.Status.MailboxCount = static_cast<int64_t>(root->Mailboxes.size());
    out.Status.AliasCount = static_cast<int64_t>(root->Aliases.size());
  }
  return out;
}

base::Result<std::string> Service::ExportYAML() const {
  std::shared_lock lock(mu_);
  const auto root = loaded_ ? loaded_->CurrentRoot() : nullptr;
  if (!root) return base::Fail(config::ErrNilDocument);
  return config::EncodeYAML(*root, 4);
}

}  // namespace postern::control
