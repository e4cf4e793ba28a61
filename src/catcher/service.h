// The catcher as the console sees it: the index kept in line with the files
// by a loop that looks every quarter second, long polls that wake when new
// mail is indexed, and every index call run on the blocking pool. Methods
// are called on the network thread only. A failing index is logged
// ("catcher_index_error") and answered as an error; it never touches
// delivery, which knows nothing of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "catcher/index.h"
#include "catcher/query.h"
#include "catcher/release.h"
#include "catcher/route.h"
#include "config/catcher.h"
#include "config/config.h"
#include "mime/message.h"

namespace postern::base {
class BlockingPool;
class Context;
class Logger;
}  // namespace postern::base

namespace postern::catcher {

// A message with what its view needs.
struct Detail {
  Entry entry;
  std::string raw;
  mime::Message parsed;
  // Filled by Routes only: what production's look-ups would find, and the
  // spam filter's verdict when one is configured.
  std::vector<Exchangers> routes;
  struct Spam {
    bool asked = false;
    std::string action;  // the filter's action; empty when it failed
    double score = 0, required = 0;
    std::string error;
  } spam;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // The loop runs on ex until ctx is cancelled; it opens the index first.
  // With a limit in keep, the oldest caught mail beyond it is deleted.
  static std::shared_ptr<Service> Start(boost::asio::any_io_executor ex, base::BlockingPool& pool,
                                        std::string dataPath, base::Context& ctx,
                                        base::Logger& log, config::CatcherRetention keep = {});

  boost::asio::awaitable<base::Result<Page>> List(Query q, int64_t limit, int64_t offset);
  boost::asio::awaitable<base::Result<std::optional<Detail>>> Open(int64_t id);
  boost::asio::awaitable<base::Status> MarkRead(int64_t id);
  // The first match indexed after the call began (or after since, when
  // given), or none at the timeout.
  boost::asio::awaitable<base::Result<std::optional<Entry>>> Wait(
      Query q, std::chrono::milliseconds timeout, std::optional<int64_t> since);
  boost::asio::awaitable<base::Result<int64_t>> Delete(int64_t id);
  boost::asio::awaitable<base::Result<int64_t>> DeleteMatching(Query q);
  boost::asio::awaitable<base::Result<std::vector<std::string>>> Inboxes();

  // dev_release: where Release sends; none: every release is refused.
  void SetRelease(std::optional<config::DevRelease> server, std::string hostname) {
    release_ = std::move(server);
    hostname_ = std::move(hostname);
  }
  bool CanRelease() const { return release_.has_value(); }
  // spam_filter: the Delivery tab asks it about the message; null: not.
  void SetSpamFilter(std::shared_ptr<const config::SpamFilterSettings> filter) {
    spam_ = std::move(filter);
  }
  // Fills d.routes: the exchangers of its outbound recipients' domains.
  boost::asio::awaitable<void> Routes(Detail& d);
  // Sends message id on to recipients (its envelope recipients when none
  // are given); none when there is no such message.
  boost::asio::awaitable<base::Result<std::optional<ReleaseReport>>> Release(
      int64_t id, std::vector<std::string> recipients);

  // Grows whenever the list changes; Changed waits for it to pass seen.
  int64_t Generation() const { return generation_; }
  boost::asio::awaitable<int64_t> Changed(int64_t seen, std::chrono::milliseconds timeout);

 private:
  Service(boost::asio::any_io_executor ex, base::BlockingPool& pool, std::string dataPath,
          base::Logger& log, config::CatcherRetention keep)
      : ex_(std::move(ex)), pool_(pool), data_(std::move(dataPath)), log_(log), keep_(keep) {}
  boost::asio::awaitable<void> loop(base::Context& ctx);
  boost::asio::awaitable<void> sleepUntil(std::chrono::steady_clock::time_point deadline);
  void changed();
  boost::asio::awaitable<base::Status> ready();

  boost::asio::any_io_executor ex_;
  base::BlockingPool& pool_;
  std::string data_;
  base::Logger& log_;
  config::CatcherRetention keep_;
  std::shared_ptr<Index> index_;
  int64_t lastID_ = 0;  // the highest id at the last look
  int64_t generation_ = 0;
  bool stopping_ = false;  // the process is shutting down: long polls end
  std::set<boost::asio::steady_timer*> sleepers_;
  std::optional<config::DevRelease> release_;
  std::string hostname_;
  std::shared_ptr<deliver::Resolver> dns_;  // made at the first release
  std::shared_ptr<const config::SpamFilterSettings> spam_;
};

}  // namespace postern::catcher
