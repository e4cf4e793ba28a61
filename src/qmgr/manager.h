// The queue manager: every scan interval, and early whenever intake says
// new mail has come, it promotes new (and, periodically, due deferred)
// messages into the active directory and starts one delivery coroutine per
// active message, at most DeliverConcurrency at once, never two for one
// queue identifier: a message is claimed in the queue's in-flight set
// (Repository::Owners, shared with the operator's actions) while it is
// delivered, promoted from deferred or given its notice. A delivery walks
// the message's plan (walk.h) and records each finished action in the
// metadata before the next one starts, so a crash repeats at most the
// action that was running. Nothing here stops the loop: every failure is
// logged and the message stays where a later scan finds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/time.h"
#include "deliver/result.h"
#include "limits/destination.h"
#include "message/meta.h"
#include "qmgr/corrupt.h"
#include "qmgr/metrics.h"
#include "qmgr/walk.h"

namespace postern::base {
class BlockingPool;
class Context;
class Logger;
}  // namespace postern::base

namespace postern::config {
class Config;
}

namespace postern::engine {
class Manager;
}

namespace postern::localdelivery {
class MailboxStore;
}

namespace postern::outbound {
class Sender;
}

namespace postern::queue {
class Repository;
}

namespace postern::router {
class Router;
}

namespace postern::qmgr {

// What a delivery asks of the runtime engine: the configuration, sender and
// mailbox store in force when it starts. Must be safe to call from any
// thread.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::shared_ptr<const config::Config> ActiveConfig() const = 0;
  virtual std::shared_ptr<const outbound::Sender> ActiveSender() const = 0;
  // Routes delivery notices; none: notices cannot be queued for now.
  virtual std::shared_ptr<const router::Router> ActiveRouter() const { return nullptr; }
  // By default the store the active configuration asks for, built anew.
  virtual std::shared_ptr<const localdelivery::MailboxStore> ActiveStore() const;
};

// The runtime engine seen through that interface.
std::shared_ptr<const Engine> EngineView(std::shared_ptr<const engine::Manager> eng);

// Where the manager's coroutines run and its file work goes. The executor
// must be single-threaded (the process's one io_context thread): the slot
// count is kept there without a lock. Both must outlive the manager.
struct Runtime {
  boost::asio::any_io_executor Executor;
  base::BlockingPool* Pool = nullptr;
};

// What Run returns once the process context is cancelled.
extern const base::Error ErrCancelled;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Scans every ScanInterval(), the first one interval after the start,
  // until ctx is cancelled; then returns ErrCancelled. Deliveries still
  // running at that moment are not waited for. Between the periodic scans,
  // a Wake() brings an early scan of new mail.
  boost::asio::awaitable<base::Status> Run(base::Context& ctx);

  // Says that new mail lies in incoming. Safe from any thread and cheap:
  // wake-ups that come while one is pending, while a scan runs or while a
  // delivery is busy with files are served by one early scan that starts
  // after the last of them (on an idle server at once). The early scan
  // promotes incoming mail and starts deliveries; deferred mail waits for
  // the periodic scan, as before.
  void Wake();

  std::string ActiveDir() const;
  base::Duration ScanInterval() const { return scanEvery_; }
  int64_t Concurrency() const { return slots_; }

  // ---- internals, exposed for tests ----------------------------------------

  // One scan at now: promote, list active, start deliveries (waiting for a
  // free slot whenever all are busy). Returns once the last delivery of the
  // scan has been started, not finished. An early scan (periodic false)
  // leaves the deferred directory alone.
  boost::asio::awaitable<void> tick(base::Context& ctx, base::Time now, bool periodic = true);

  // Move new messages, and deferred ones due at now, into active. A listing
  // error is returned; a failed move of one message is logged at DEBUG and
  // skipped. The moves run on the pool as one batch.
  boost::asio::awaitable<base::Status> promoteIncoming();
  boost::asio::awaitable<base::Status> promoteDeferred(base::Time now);

  bool tryAcquire(const std::string& id);
  void release(const std::string& id);
  // Messages claimed right now: deliveries running, operator actions.
  size_t inflightCount() const;
  // Scans begun since the start, periodic and early.
  uint64_t scanCount() const { return scans_; }
  // Corrupt records reported and still present.
  size_t corruptCount() const { return corrupt_.size(); }

  // Delivers one active message with the scan's now as the base of retry
  // times: the plan walk (walk.h) with its file work on the pool and its
  // sends on the network thread (delivery.cpp).
  boost::asio::awaitable<void> deliverOne(base::Context& ctx, std::string id, base::Time now);

  // Delivery notices (with the configuration's BounceNotices). Sends the
  // notices still owed: at the first scan, those of bounced messages whose
  // notice was decided but not queued when the process stopped; at every
  // scan, those whose queueing failed since. Runs before any promotion, so
  // a notice queued just before a crash is still in incoming to be found.
  void sendOwedNotices();

 private:
  friend base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<const Engine> eng,
                                                    const queue::Repository& q,
                                                    base::Logger* log, Runtime rt);
  Manager(std::shared_ptr<const Engine> eng, const queue::Repository& q, base::Logger& log,
          Runtime rt);

  // Lists incoming and promotes what it holds; blocking.
  base::Status promoteIncomingNow();
  void promoteBatch(const std::vector<std::string>& ids, bool fromDeferred);
  boost::asio::awaitable<void> acquireSlot();
  void releaseSlot();
  void fileWorkDone();
  boost::asio::awaitable<void> deliveryTask(base::Context& ctx, std::string id, base::Time now);

  // The I/O side of the plan walk (delivery.cpp). Delivery is one
  // delivery's state, owned jointly by its coroutine and the work it hands
  // to the pool. beginDelivery reads the record and the message;
  // walkFiles carries out the walk's effects from outcome on until the
  // walk asks for a send, or a mailbox copy the store hands over (its
  // action is returned), or is over (none). Both block: they run on the
  // pool.
  struct Delivery;
  std::optional<size_t> beginDelivery(Delivery& d);
  std::optional<size_t> walkFiles(Delivery& d, Outcome outcome);
  // The mailbox copy of action index, as the configuration asks (trace
  // headers, mailbox format, host name). Logs a failure.
  Outcome storeLocal(Delivery& d, size_t index, bool last);
  // Hands every mailbox copy still to make to the store's peer in one go
  // (network thread); handedOverOutcome gives the walk the next answer.
  boost::asio::awaitable<void> handOver(Delivery& d);
  Outcome handedOverOutcome(Delivery& d, size_t asked);
  bool recordDone(const std::string& id, const message::Meta& meta);
  // Logs and counts the success of action index, carried out and recorded.
  void reportDone(Delivery& d, size_t index);
  void deferMessage(Delivery& d, const Effect& effect);
  // Moves the message to bounce; with notices on, first records the
  // notice's identifier in active, then queues the notice (notices.cpp).
  // reason none: the end of a bounce begun before, counted then.
  void bounce(const std::string& id, message::Meta meta, bool logSuccess,
              std::optional<BounceReason> reason);
  bool prepareNotice(const std::string& id, message::Meta& meta);
  void queueNotice(const std::string& id, message::Meta meta);
  void removeDelivered(Delivery& d);
  // The tls attribute of delivery log lines, when the configuration asks for it.
  bool logTLS() const;
  // The sends of a configuration with destinations (destinations.cpp):
  // the send of action index under its destination's limits, grouped with
  // the message's other copies for that destination when asked. Returns
  // what the walk asks next, as walkFiles does; none also when the
  // destination cannot take it yet (the message stays in active, parked).
  boost::asio::awaitable<std::optional<size_t>> sendToDestination(
      std::shared_ptr<Delivery> d, std::shared_ptr<const outbound::Sender> sender, size_t index);
  // The answers of one shared transaction: the successes recorded at once
  // (in one write), the rest kept for the walk; then the walk goes on.
  std::optional<size_t> settleGroup(Delivery& d, const std::vector<size_t>& actions,
                                    std::vector<deliver::Result> results);
  // The scan's order of active ids: as listed without destinations; with
  // them, parked messages whose destination still cannot take them are
  // left out and destinations take turns.
  std::vector<std::string> arrange(const std::vector<std::string>& ids);
  // An early scan at until (or sooner).
  void wakeAt(base::Time until);
  // Logs once each directory a listing of dir passed over for being named
  // like a file of a message; forgets those that have gone.
  void reportSkipped(const std::string& dir, const std::vector<std::string>& paths);
  // Lists active and reports what it passed over; blocking.
  base::Result<std::vector<std::string>> listActive();
  // Logs a failed read of an active record; a corrupt one only once per
  // version of its files.
  void readFailed(std::string_view event, const std::string& id, const base::Error& err);

  const std::shared_ptr<const Engine> eng_;
  const queue::Repository& q_;
  base::Logger& log_;
  const Runtime rt_;
  base::Duration scanEvery_;
  int64_t slots_;

  // Guards what follows. (The in-flight set is the queue's Owners(), which
  // the operator's actions share.)
  mutable std::mutex mu_;
  // Bounced messages whose notice could not be queued yet; and whether the
  // bounce directory has been searched for notices owed from an earlier run.
  std::set<std::string> owedNotices_;
  bool owedSwept_ = false;
  // Per state directory, the entries reportSkipped has logged.
  std::map<std::string, std::set<std::string>> skipped_;
  CorruptRecords corrupt_;

  // Counting semaphore, touched only on the executor's thread: free slots and
  // a timer that the one waiter (the scan) sleeps on until a slot comes back.
  int64_t freeSlots_;
  boost::asio::steady_timer slotFreed_;

  // Early wake-ups: wakePosted_ keeps a burst of Wake() calls from other
  // threads to one pending post; woken_ and wakeTimer_ live on the
  // executor's thread, where Run sleeps on the timer between scans.
  std::atomic<bool> wakePosted_{false};
  bool woken_ = false;
  // Deliveries in their first trip to the pool (reading the record, the
  // mailbox copies before the first send, and for a purely local plan the
  // removal).
  int64_t fileWork_ = 0;
  uint64_t scans_ = 0;
  boost::asio::steady_timer wakeTimer_;

  // Destinations (touched only on the executor's thread): each one's
  // state; the messages parked until theirs can take them; the destination
  // each message was last seen going to (for the turns); and the timer of
  // the next early scan a pause between deliveries asks for.
  struct Parked {
    std::string key;
    config::DestinationLimits limits;
  };
  std::map<std::string, limits::DestinationState> destinations_;
  std::map<std::string, Parked> parked_;
  std::map<std::string, std::string> destinationOf_;
  base::Time wakeAt_{};
  std::optional<boost::asio::steady_timer> parkTimer_;
};

// Reads the scan interval (zero or negative means 2 s) and the concurrency
// from the engine's active configuration. log null means the process default
// logger. Fails only when the engine has no configuration or rt has no pool.
base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<const Engine> eng,
                                           const queue::Repository& q, base::Logger* log,
                                           Runtime rt);

}  // namespace postern::qmgr
