// The bytes of a message as the client sends them: held in memory, or a
// queue file read piece by piece on the blocking pool, so that a delivery
// holds one piece of a large message and never the whole. Copies of a Body
// share its file and its buffer: one reader at a time (the sends of one
// delivery follow each other). Read errors are values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/fs.h"

namespace postern::base {
class BlockingPool;
}

namespace postern::deliver {

class Body {
 public:
  static constexpr std::size_t kPieceSize = 64 * 1024;
  // The longest header block read whole (hop count, DKIM); the body after
  // it is only ever streamed.
  static constexpr std::size_t kMaxHead = 1024 * 1024;

  Body() = default;
  // bytes must outlive the Body and its copies.
  static Body Memory(std::string_view bytes);
  // The open file, read on pool pieceSize bytes at a time. Reads its first
  // bytes (Head) at once: blocks, so call it on the pool.
  static base::Result<Body> File(base::OpenFile file, base::BlockingPool& pool,
                                 std::size_t pieceSize = kPieceSize);

  uint64_t Size() const;
  // The first bytes: the whole message, or its first kMaxHead bytes.
  std::string_view Head() const;

  // The piece at offset at: at most the piece size, empty only at or past
  // the end. The view holds until the next read of this Body or its copies.
  boost::asio::awaitable<base::Result<std::string_view>> Read(uint64_t at) const;
  // The same in place, into buf (work that already runs on the pool).
  base::Result<std::string_view> ReadBlocking(uint64_t at, std::string& buf) const;
  // The whole message in one string, in place (a mailbox copy, the outbox).
  base::Result<std::string> ReadAllBlocking() const;

 private:
  struct FileState {
    base::OpenFile file;
    std::size_t pieceSize = kPieceSize;
    std::string head;
    std::string buf;
  };

  std::string_view memory_;
  std::shared_ptr<FileState> file_;
  base::BlockingPool* pool_ = nullptr;
};

}  // namespace postern::deliver
