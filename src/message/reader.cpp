// Buffered line reading over an asynchronous byte source; see reader.h.
// Never reads more than the caller's cap into the line and never more than
// one buffer from the source ahead of it; source errors pass through unchanged.
#include "message/reader.h"

#include <algorithm>
#include <cstring>

namespace postern::message {

const base::Error ErrEOF("EOF");

BufferedReader::BufferedReader(ByteSource& src) : src_(src), buf_(new char[kSize]) {}

boost::asio::awaitable<base::Status> BufferedReader::ReadLine(std::string& line, std::size_t max) {
  std::size_t taken = 0;
  for (;;) {
    if (start_ < end_) {
      const std::size_t room = max - taken;
      const std::size_t avail = std::min(end_ - start_, room);
      const char* from = buf_.get() + start_;
      const void* lf = std::memchr(from, '\n', avail);
      const std::size_t n = lf != nullptr ? static_cast<const char*>(lf) - from + 1 : avail;
      line.append(from, n);
      start_ += n;
      taken += n;
      if (lf != nullptr || taken == max) co_return base::Status{};
    }
    if (taken == max) co_return base::Status{};
    start_ = end_ = 0;
    auto got = co_await src_.ReadSome(std::span<char>(buf_.get(), kSize));
    if (!got) co_return std::unexpected(got.error());
    end_ = *got;
  }
}

boost::asio::awaitable<base::Result<std::span<const char>>> BufferedReader::Peek() {
  if (start_ == end_) {
    start_ = end_ = 0;
    auto got = co_await src_.ReadSome(std::span<char>(buf_.get(), kSize));
    if (!got) co_return std::unexpected(got.error());
    end_ = *got;
  }
  co_return std::span<const char>(buf_.get() + start_, end_ - start_);
}

}  // namespace postern::message
