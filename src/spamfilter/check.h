// Asking the content filter about one message: the message file is posted
// to the filter's check endpoint in pieces read on the blocking pool, with
// the envelope and session facts as request headers, and the reply is read
// into a Verdict. The whole exchange is bounded by the configured timeout
// and the reply by kMaxReplyBytes; any failure (no answer, a slow or broken
// one, garbage) is an error value, which the caller's on_error settles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "spamfilter/verdict.h"

namespace postern::base {
class BlockingPool;
}
namespace postern::config {
struct SpamFilterSettings;
}

namespace postern::spamfilter {

inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// What the filter is told besides the message.
struct Facts {
  std::string ClientAddress;  // "192.0.2.1", "2001:db8::1"; empty when unknown
  std::string Helo;
  std::string MailFrom;  // empty for the null sender
  std::vector<std::string> Recipients;
  std::string QueueID;
  std::string User;      // the login name; empty when not logged in
  std::string Hostname;  // our own name
};

// The message: size bytes of the open file fd, read from its start. keep
// holds whatever owns fd for as long as the check may read it (the reads
// run on the pool and may outlive an abandoned wait).
struct MessageFile {
  int fd = -1;
  uint64_t size = 0;
  std::shared_ptr<const void> keep;
};

boost::asio::awaitable<base::Result<Verdict>> Check(const config::SpamFilterSettings& settings,
                                                    const Facts& facts, MessageFile file,
                                                    base::BlockingPool& pool);

}  // namespace postern::spamfilter
