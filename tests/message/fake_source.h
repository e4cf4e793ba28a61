// A scripted byte source for reader tests: hands out the given chunks one
// read at a time (never more than asked), then an endless stream of one
// byte, an error, or the end of input.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "message/reader.h"

namespace postern::message::testing {

class FakeSource : public ByteSource {
 public:
  explicit FakeSource(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}

  // After the chunks: copies of c instead of the end of input, up to limit
  // bytes in all (then an error, so a reader that never stops fails fast).
  void Endless(char c, std::size_t limit) {
    endless_ = c;
    endlessLimit_ = limit;
  }
  // After the chunks: this error instead of the end of input.
  void FailWith(base::Error err) { fail_ = std::move(err); }
  std::size_t Served() const { return served_; }

  boost::asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (chunks_.empty()) {
      if (endless_ && served_ >= endlessLimit_) {
        co_return std::unexpected(base::Error("fake source exhausted"));
      }
      if (endless_) {
        std::memset(buf.data(), *endless_, buf.size());
        served_ += buf.size();
        co_return buf.size();
      }
      if (fail_) co_return std::unexpected(*fail_);
      co_return std::unexpected(ErrEOF);
    }
    std::string& front = chunks_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    served_ += n;
    co_return n;
  }

 private:
  std::deque<std::string> chunks_;
  std::optional<char> endless_;
  std::size_t endlessLimit_ = 0;
  std::optional<base::Error> fail_;
  std::size_t served_ = 0;
};

// Runs one awaitable to completion on a private io_context.
template <typename T>
T RunAwait(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace postern::message::testing
