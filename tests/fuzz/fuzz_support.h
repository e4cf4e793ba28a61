// What the fuzz targets share: a property check that stops the run with a
// readable reason, a byte source that hands out input in uneven chunks (so
// line framing meets every kind of read boundary), and a way to run one
// coroutine to its end on a private io_context. Exceptions are left to
// escape: an exception out of a parser is itself a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "message/reader.h"

namespace postern::fuzz {

// Stops the run when a property does not hold; libFuzzer keeps the input.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// Hands out data in chunks whose sizes cycle through pattern (1..64 bytes
// each), then the end of input.
class ChunkedSource final : public message::ByteSource {
 public:
  ChunkedSource(std::string_view data, std::string_view pattern) : data_(data), pattern_(pattern) {}

  boost::asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (pos_ >= data_.size()) co_return std::unexpected(message::ErrEOF);
    std::size_t want = 4096;
    if (!pattern_.empty()) {
      want = 1 + static_cast<unsigned char>(pattern_[turn_++ % pattern_.size()]) % 64;
    }
    const std::size_t n = std::min({want, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string_view data_;
  std::string_view pattern_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

// Runs task on a fresh io_context until it finishes and returns its result.
template <typename T>
T RunToEnd(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  Check(result.has_value(), "coroutine did not finish");
  return std::move(*result);
}

}  // namespace postern::fuzz
