// Reading an open file in pieces, the one way: pread, so the descriptor's
// position is neither used nor moved and several readers may share it.
// The descriptor stays the caller's. Every call blocks; errors read
// "read <path>: <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace postern::base {

// Up to buf.size() bytes of the open file fd from offset at (fewer only at
// the end of the file, none past it), short reads and EINTR retried. Safe
// from several threads at once.
Result<std::size_t> ReadAt(int fd, uint64_t at, std::span<char> buf, std::string_view path);

// An open file read from an offset on, one piece after another, through a
// buffer of its own. Not thread-safe.
class PieceReader {
 public:
  static constexpr std::size_t kPieceSize = 64 * 1024;

  // Reads from at up to end (or the end of the file, if sooner).
  PieceReader(int fd, std::string path, uint64_t at = 0,
              uint64_t end = std::numeric_limits<uint64_t>::max(),
              std::size_t pieceSize = kPieceSize);

  // The next piece, at most pieceSize bytes and empty at the end; valid
  // until the next call. One read each, so a piece may be shorter than
  // what is left of the file.
  Result<std::string_view> Next();
  // Where the next piece starts.
  uint64_t Offset() const { return at_; }

 private:
  int fd_;
  std::string path_;
  uint64_t at_;
  uint64_t end_;
  std::string buf_;
};

}  // namespace postern::base
