// The runtime engine: the configuration in force, the router built from it
// and the outbound sender and mailbox store chosen for it, replaced
// together by Reload. All
// methods are thread-safe. Readers copy pointers under a short read lock
// and keep what they got after a reload; nothing they receive is ever
// changed. Lock order: the Loaded record's edit lock (a reload holds it
// throughout, like every control service edit), then the engine's locks,
// then the Loaded record's snapshot lock.
// Failures are error values; a failed reload leaves everything in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/time.h"

namespace boost::asio::ssl {
class context;
}

namespace postern::base {
class BlockingPool;
class Context;
class ListenerSet;
class Logger;
}  // namespace postern::base

namespace postern::config {
class Config;
class Loaded;
}  // namespace postern::config

namespace postern::router {
class Router;
}

namespace postern::localdelivery {
class MailboxStore;
}

namespace postern::outbound {
class Sender;
}

namespace postern::engine {

// Three references taken at one instant: what one SMTP connection works with.
struct Snapshot {
  std::shared_ptr<const config::Config> Config;
  std::shared_ptr<const router::Router> Router;
  // The configuration's InboundTLS; null when TLS is off or in development mode.
  std::shared_ptr<boost::asio::ssl::context> TLS;
};

struct Status {
  std::string Hostname;
  int64_t DomainCount = 0;
  int64_t MailboxCount = 0;
  int64_t AliasCount = 0;
  base::Time LastReloadAt;  // zero until the first attempt
  std::string LastReloadErr;
  bool LastReloadSucceeded = false;
};

// Applied to every freshly loaded configuration during a reload.
using Preprocess = std::function<base::Status(config::Loaded&)>;

// What the engine needs from the process to build senders and certificate
// managers. All of it must outlive the engine.
struct Runtime {
  base::BlockingPool* Pool = nullptr;       // the development sender's disk work
  boost::asio::any_io_executor Executor;    // the production sender's resolver
  base::Context* ProcessContext = nullptr;  // binds certificate managers a reload starts
  // This server's SMTP listeners, which the production sender never dials.
  std::shared_ptr<const base::ListenerSet> Listeners = nullptr;
};

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  engine::Snapshot Snapshot() const;
  std::shared_ptr<const config::Config> ActiveConfig() const;
  std::shared_ptr<const router::Router> ActiveRouter() const;
  std::shared_ptr<const outbound::Sender> ActiveSender() const;
  std::shared_ptr<const localdelivery::MailboxStore> ActiveStore() const;
  engine::Status Status() const;

  // Re-reads the configuration file and swaps in configuration, router,
  // sender and store, under the Loaded record's edit lock so no document edit falls
  // between the read and the swap. Blocks on file I/O, on edits in progress
  // and on stopping the old certificate manager: call it from the blocking
  // pool, never from the network thread.
  // The certificate manager a reload starts is bound to the process context
  // given at construction, not to the caller's: a reload requested over HTTP
  // must not tie certificate polling to the lifetime of that request.
  base::Status Reload();

 private:
  friend base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<config::Loaded> ld,
                                                           base::Logger* log,
                                                           Preprocess preprocess,
                                                           Runtime runtime);
  Manager() = default;

  // The sender for cfg, with its DKIM keys read (blocking); a key that
  // cannot be read is the error.
  base::Result<std::shared_ptr<const outbound::Sender>> buildSender(
      const config::Config& cfg) const;
  void noteReloadFailure(const std::string& msg);
  std::shared_ptr<const config::Config> activeCfgLocked() const;

  std::shared_ptr<config::Loaded> loaded_;
  base::Logger* log_ = nullptr;
  Preprocess preprocess_;
  Runtime runtime_;

  // Serialises the swap phase of reloads, certificate managers included, so
  // readers never wait for a certificate manager to stop or start.
  std::mutex reloadMu_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const router::Router> rt_;
  std::shared_ptr<const outbound::Sender> sender_;
  std::shared_ptr<const localdelivery::MailboxStore> store_;
  base::Time lastReloadAt_;
  std::string lastReloadErr_;
  bool lastReloadSucceeded_ = false;
};

// The mailbox store a configuration asks for (the layout of
// server.mailbox_format); cannot fail.
std::shared_ptr<const localdelivery::MailboxStore> MailboxStoreFor(const config::Config& cfg);

// Builds the router, the sender and the store for the loaded configuration. Starts no
// certificate manager (the process entry starts the initial one). log null
// means the process default logger. Fails with "engine: nil loaded config",
// the router's error or a DKIM key's ("dkim: domain ... selector ...").
base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<config::Loaded> ld,
                                                  base::Logger* log, Preprocess preprocess,
                                                  Runtime runtime);

}  // namespace postern::engine
