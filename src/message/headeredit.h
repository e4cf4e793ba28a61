// Header fields put on top of a queued message and fields taken out of its
// header block, applied while the message file is copied piece by piece:
// the cost is one buffer and one header line, never the message's size.
// Blocking file I/O: run it on the blocking pool. Failures are error values
// naming the file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace postern::message {

// A field of the header block to drop, by name (any case): Nth 0 drops
// every instance, 1 the first, -1 the last, and so on.
struct FieldRemoval {
  std::string Name;
  int Nth = 0;
};

struct HeaderEdit {
  std::string Prefix;  // whole header lines, CR LF ended, written first
  std::vector<FieldRemoval> Remove;
  bool Empty() const { return Prefix.empty() && Remove.empty(); }
};

// Writes edit.Prefix and then the file open as src, from its start, to dst,
// leaving out the fields of its header block that edit.Remove names (with
// their continuation lines). The body is copied unchanged.
base::Status CopyEdited(int src, const std::string& srcPath, base::TempFile& dst,
                        const HeaderEdit& edit);

}  // namespace postern::message
