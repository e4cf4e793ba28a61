// The set of reported corrupt records; see corrupt.h.
#include "qmgr/corrupt.h"

namespace postern::qmgr {

bool CorruptRecords::FirstSighting(const std::string& state, const std::string& id,
                                   const queue::RecordVersion& version) {
  std::lock_guard lock(mu_);
  // try_emplace leaves a version already remembered untouched, so the comparison below sees the
  // one last reported.
  auto [it, added] = seen_[state].try_emplace(id, version);
  if (added) return true;
  if (it->second == version) return false;
  // Only the latest version is kept: a record going A, B, A is reported three times.
  it->second = version;
  return true;
}

void CorruptRecords::Forget(const std::string& state, const std::string& id) {
  std::lock_guard lock(mu_);
  // find, unlike the [] above, adds no empty entry for an unknown state.
  auto it = seen_.find(state);
  if (it != seen_.end()) it->second.erase(id);
}

void CorruptRecords::Retain(const std::string& state, const std::set<std::string>& present) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(state);
  if (it == seen_.end()) return;
  // An empty present set forgets every id of this state; other states keep theirs.
  std::erase_if(it->second, [&](const auto& entry) { return !present.contains(entry.first); });
}

size_t CorruptRecords::size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // An id remembered under two states counts twice.
  for (const auto& [state, ids] : seen_) n += ids.size();
  return n;
}

}  // namespace postern::qmgr
