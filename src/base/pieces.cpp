// Reading an open file in pieces; see pieces.h.
#include "base/pieces.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace postern::base {

// Reads with pread at explicit offsets. ReadAt loops until the buffer is full or the file ends.
// PieceReader makes one successful read per Next and keeps the offset in at_ itself.
Result<std::size_t> ReadAt(int fd, uint64_t at, std::span<char> buf, std::string_view path) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got,
                              static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

PieceReader::PieceReader(int fd, std::string path, uint64_t at, uint64_t end,
                         std::size_t pieceSize)
    : fd_(fd),
      path_(std::move(path)),
      at_(at),
      end_(end),
      buf_(std::max<std::size_t>(pieceSize, 1), '\0') {}

Result<std::string_view> PieceReader::Next() {
  if (at_ >= end_) return std::string_view();
  // Compared in 64 bits, so the default end, the largest uint64_t, is cut to the buffer size
  // before the narrowing.
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(end_ - at_, buf_.size()));
  for (;;) {
    const ssize_t n = ::pread(fd_, buf_.data(), want, static_cast<off_t>(at_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path_, errno));
    }
    // Moves on only after a successful read, so a failed Next leaves the offset where it was.
    at_ += static_cast<uint64_t>(n);
    return std::string_view(buf_.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace postern::base
