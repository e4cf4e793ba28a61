// The claims on queued messages; see claims.h.
#include "queue/claims.h"

namespace postern::queue {

bool Claims::TryClaim(const std::string& id) {
  std::lock_guard lock(mu_);
  return held_.insert(id).second;
}

std::vector<std::string> Claims::ClaimFree(const std::vector<std::string>& ids) {
  std::vector<std::string> taken;
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (held_.insert(id).second) taken.push_back(id);
  }
  return taken;
}

void Claims::Release(const std::string& id) {
  std::lock_guard lock(mu_);
  held_.erase(id);
}

void Claims::Release(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) held_.erase(id);
}

size_t Claims::Count() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace postern::queue
