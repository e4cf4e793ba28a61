// DATA framing; see data.h. Bytes are taken straight from the line reader's
// buffer: a line is never held whole, only its first bytes are looked at
// (a leading dot, the terminator) and the CR before each LF.
#include "message/data.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace postern::message {

DataReader::DataReader(BufferedReader& in, int64_t maxBytes, std::string& piece)
    : in_(in), max_(maxBytes), piece_(piece) {}

base::Error DataReader::TooBigError() const {
  return base::Error("message exceeds max size " + std::to_string(max_));
}

// A line that fits can be at most the remaining room plus a stuffed dot,
// and the terminator ".\r\n" must always be readable. Taking one byte past
// that without a line end proves the line cannot fit.
std::size_t DataReader::lineCap() const {
  const int64_t remaining = std::max<int64_t>(max_ - count_, 0);
  if (remaining >= std::numeric_limits<int64_t>::max() - 3) {
    return std::numeric_limits<std::size_t>::max();
  }
  return std::max<std::size_t>(static_cast<std::size_t>(remaining) + 2, 3);
}

boost::asio::awaitable<base::Result<DataReader::Step>> DataReader::Next() {
  if (piece_.size() >= kPieceSize) piece_.clear();
  co_return co_await read(true);
}

boost::asio::awaitable<base::Status> DataReader::Skip() {
  auto step = co_await read(false);
  if (!step) co_return std::unexpected(step.error());
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<DataReader::Step>> DataReader::read(bool keep) {
  for (;;) {
    if (keep && piece_.size() >= kPieceSize) co_return Step::Piece;
    auto got = co_await in_.Peek();
    if (!got) {
      if (got.error().Is(ErrEOF) && lineRaw_ > 0) co_return base::Fail("unexpected EOF in DATA");
      co_return std::unexpected(got.error());
    }
    const std::string_view avail(got->data(), got->size());
    auto take = [this](std::size_t n) {
      in_.Consume(n);
      lineRaw_ += n;
    };
    if (lineRaw_ == 0) {
      cap_ = lineCap();
      dotFirst_ = lastCR_ = heldCR_ = false;
      if (avail.front() == '.') {  // stuffing, or the terminator: never stored
        dotFirst_ = true;
        take(1);
        continue;
      }
    }
    if (dotFirst_ && lineRaw_ == 1 && avail.front() == '\r') {
      heldCR_ = lastCR_ = true;
      take(1);
      continue;
    }
    if (heldCR_) {
      heldCR_ = false;
      if (avail.front() == '\n') {
        take(1);
        lineRaw_ = 0;
        co_return Step::End;
      }
      if (keep) piece_ += '\r';
    }
    std::size_t n = avail.size();
    if (keep) n = std::min({n, cap_ - lineRaw_, kPieceSize - piece_.size()});
    if (n == 0) continue;  // the piece is full
    const void* lf = std::memchr(avail.data(), '\n', n);
    const std::size_t len = lf != nullptr ? static_cast<const char*>(lf) - avail.data() + 1 : n;
    if (keep) piece_.append(avail.data(), len);
    const bool crBeforeEnd = len >= 2 ? avail[len - 2] == '\r' : lastCR_;
    lastCR_ = avail[len - 1] == '\r';
    take(len);
    if (lf == nullptr) {
      if (keep && lineRaw_ >= cap_) co_return Step::TooBig;
      continue;
    }
    if (lineRaw_ < 2 || !crBeforeEnd) co_return base::Fail("line must end with CRLF in DATA");
    if (keep) count_ += static_cast<int64_t>(lineRaw_ - (dotFirst_ ? 1 : 0));
    lineRaw_ = 0;
    if (keep && count_ > max_) co_return Step::TooBig;
  }
}

}  // namespace postern::message
