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

Status Service::Status() const {
  std::shared_lock lock(mu_);
  control::Status st;
  st.LastPersisted = lastPersisted_;
  if (!loaded_) return st;
  st.ConfigPath = loaded_->Path();
  if (const auto root = loaded_->CurrentRoot()) {
    st.DomainCount = static_cast<int64_t>(root->Domains.size());
    st.MailboxCount = static_cast<int64_t>(root->Mailboxes.size());
    st.AliasCount = static_cast<int64_t>(root->Aliases.size());
  }
  return st;
}

base::Result<std::string> Service::ExportYAML() const {
  std::shared_lock lock(mu_);
  const auto root = loaded_ ? loaded_->CurrentRoot() : nullptr;
  if (!root) return base::Fail(config::ErrNilDocument);
  return config::EncodeYAML(*root, 4);
}

}  // namespace postern::control
