// Who is working on which queued message. A record is read, changed and
// written back only by the holder of its claim: the queue manager holds one
// for a whole delivery, a promotion or a notice, an operator action for the
// time of its change. So two writers never meet on one record, nor on its
// temporary file, whose name is the same for every writer. In memory only
// (a restart ends every claim); thread-safe; never fails.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace postern::queue {

class Claims {
 public:
  // True when id was free and is now the caller's.
  bool TryClaim(const std::string& id);
  // Claims every identifier of ids that is free; returns those taken, in order.
  std::vector<std::string> ClaimFree(const std::vector<std::string>& ids);
  void Release(const std::string& id);
  void Release(const std::vector<std::string>& ids);
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> held_;
};

// One claim for the life of the object; empty when the message was held by
// someone else.
class Claim {
 public:
  Claim(Claims& claims, std::string id) : claims_(claims), id_(std::move(id)) {
    held_ = claims_.TryClaim(id_);
  }
  ~Claim() {
    if (held_) claims_.Release(id_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  explicit operator bool() const { return held_; }

 private:
  Claims& claims_;
  std::string id_;
  bool held_ = false;
};

// Claims taken together and released together with the object.
class ClaimSet {
 public:
  ClaimSet(Claims& claims, const std::vector<std::string>& ids)
      : claims_(claims), ids_(claims.ClaimFree(ids)) {}
  ~ClaimSet() { claims_.Release(ids_); }
  ClaimSet(const ClaimSet&) = delete;
  ClaimSet& operator=(const ClaimSet&) = delete;

  // The identifiers this set holds.
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  Claims& claims_;
  std::vector<std::string> ids_;
};

}  // namespace postern::queue
