// Which corrupt queue records have been reported already. A record that
// cannot be trusted stays in place for the operator and is met again at
// every scan; it is logged once per version of its files, so a scan every
// two seconds does not turn one bad file into thousands of log lines. The
// memory holds only records still present. Thread-safe; no failures.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "queue/repository.h"

namespace postern::qmgr {

class CorruptRecords {
 public:
  // True when id in state has not been reported in this version; from then
  // on it counts as reported.
  bool FirstSighting(const std::string& state, const std::string& id,
                     const queue::RecordVersion& version);
  // The record read well, or left: forget it.
  void Forget(const std::string& state, const std::string& id);
  // Forgets every record of state that is not in present.
  void Retain(const std::string& state, const std::set<std::string>& present);

  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, queue::RecordVersion>> seen_;  // state, id
};

}  // namespace postern::qmgr
