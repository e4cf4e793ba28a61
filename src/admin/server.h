// The admin console's entry point. Start builds the console the compiled
// configuration asks for (the full console with login when admin settings
// exist, else the development viewers when a development UI address
// exists, else nothing) and spawns its serving task on the given executor;
// it returns at once. The task ends with the process context, after the
// listeners have shut down gracefully. A built-in template that does not
// parse is the one error returned; listener failures are logged instead.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"

namespace postern::base {
class BlockingPool;
class BoundedPool;
class Context;
class Logger;
}  // namespace postern::base

namespace postern::config {
class Loaded;
}

namespace postern::engine {
class Manager;
}

namespace postern::queue {
class Repository;
}

namespace postern::limits {
class UserCounts;
}

namespace postern::admin {

// What the console needs from the process besides its inputs. All of it
// must outlive the serving task.
struct Runtime {
  boost::asio::any_io_executor Executor;  // the network thread's executor
  base::BlockingPool* Pool = nullptr;     // file I/O, saves
  // Login passwords; none: a small pool of the console's own.
  base::BoundedPool* PasswordPool = nullptr;
  // The sending counts the Mailboxes page shows; none: it shows none.
  limits::UserCounts* SendingCounts = nullptr;
};

// log and eng may be null (log: the process default logger).
base::Status Start(base::Context& ctx, std::shared_ptr<config::Loaded> loaded,
                   const queue::Repository* queue, base::Logger* log,
                   std::shared_ptr<engine::Manager> eng, Runtime rt);

}  // namespace postern::admin
