// Message bytes for the client; see body.h. A file is read with pread, so
// the pool's reads need no shared position, and the buffer of a piece lives
// in state the pool's work holds a share of, not in a coroutine frame.
#include "deliver/body.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/blocking.h"

namespace postern::deliver {

Body Body::Memory(std::string_view bytes) {
  Body b;
  b.memory_ = bytes;
  return b;
}

base::Result<Body> Body::File(base::OpenFile file, base::BlockingPool& pool,
                              std::size_t pieceSize) {
  auto state = std::make_shared<FileState>();
  state->pieceSize = std::max<std::size_t>(pieceSize, 1);
  state->head.resize(static_cast<std::size_t>(std::min<uint64_t>(file.size(), kMaxHead)));
  auto got = file.ReadAt(0, std::span<char>(state->head));
  if (!got) return std::unexpected(got.error());
  state->head.resize(*got);
  state->file = std::move(file);
  Body b;
  b.file_ = std::move(state);
  b.pool_ = &pool;
  return b;
}

uint64_t Body::Size() const { return file_ ? file_->file.size() : memory_.size(); }

std::string_view Body::Head() const {
  if (file_) return file_->head;
  return memory_.substr(0, kMaxHead);
}

base::Result<std::string_view> Body::ReadBlocking(uint64_t at, std::string& buf) const {
  if (!file_) {
    if (at >= memory_.size()) return std::string_view();
    return memory_.substr(static_cast<std::size_t>(at), kPieceSize);
  }
  const uint64_t size = file_->file.size();
  if (at >= size) return std::string_view();
  buf.resize(static_cast<std::size_t>(std::min<uint64_t>(size - at, file_->pieceSize)));
  auto got = file_->file.ReadAt(at, std::span<char>(buf));
  if (!got) return std::unexpected(got.error());
  // The file was cut short under us: the message we meant to send is gone.
  if (*got < buf.size()) {
    return base::Fail("read " + file_->file.path() + ": shorter than when opened");
  }
  return std::string_view(buf);
}

base::Result<std::string> Body::ReadAllBlocking() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(Size()));
  std::string buf;
  for (uint64_t at = 0; at < Size();) {
    auto piece = ReadBlocking(at, buf);
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
    out.append(*piece);
    at += piece->size();
  }
  return out;
}

boost::asio::awaitable<base::Result<std::string_view>> Body::Read(uint64_t at) const {
  if (!file_) {
    std::string unused;  // memory hands out views of itself
    co_return ReadBlocking(at, unused);
  }
  // The work holds a copy of the Body, and with it the file and the buffer.
  auto read = [self = *this, at]() -> base::Result<std::size_t> {
    auto piece = self.ReadBlocking(at, self.file_->buf);
    if (!piece) return std::unexpected(piece.error());
    return piece->size();
  };
  auto n = co_await base::RunBlocking(*pool_, std::move(read));
  if (!n) co_return std::unexpected(n.error());
  co_return std::string_view(file_->buf.data(), *n);
}

}  // namespace postern::deliver
