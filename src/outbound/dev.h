// The development sender: sends nothing, writes every outgoing copy into the
// fake outbox under the data directory. The disk work runs on the blocking
// pool, never on the network thread. A copy that cannot be written is a
// Temporary result (and an ERROR log line), so the queue retries it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "outbound/sender.h"

namespace postern::base {
class BlockingPool;
class Logger;
}  // namespace postern::base

namespace postern::outbound {

// A record queued without a plan is delivered as the old whole-envelope
// delivery was, and in development mode says so as that delivery did: each
// outbox copy carries kLegacyNote, and its success reads kLegacyStored.
inline constexpr std::string_view kLegacyNote = "legacy_deliver";
inline constexpr std::string_view kLegacyStored = "dev legacy stored";

class Dev final : public Sender {
 public:
  // log may be null (no log lines). pool must outlive the sender; without
  // one the outbox is written on the calling thread.
  Dev(std::string dataPath, std::string hostname, base::Logger* log, base::BlockingPool* pool)
      : DataPath(std::move(dataPath)), Hostname(std::move(hostname)), Log(log), Pool(pool) {}

  // The outbox keeps the message as queued: nothing is signed here.
  using Sender::Forward;
  boost::asio::awaitable<deliver::Result> Forward(std::string_view hostname,
                                                  std::string_view mailFrom, std::string_view to,
                                                  const deliver::Body& body, std::string_view note,
                                                  std::string_view dkimDomain = {}) const override;

  const std::string DataPath;
  const std::string Hostname;
  base::Logger* const Log;
  base::BlockingPool* const Pool;
};

std::shared_ptr<const Sender> NewDev(std::string dataPath, std::string hostname,
                                     base::Logger* log, base::BlockingPool* pool);

}  // namespace postern::outbound
