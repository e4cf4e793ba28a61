// What a front end (the console, the control API) works through: a control
// service over the shared configuration record, bound to the engine, and a
// DNS checker asking through a resolver of its own. Built here once for
// both, so they start alike; nothing is asked or read until first used.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "control/service.h"

namespace postern::control {

class DNSChecker;

struct FrontEnd {
  std::shared_ptr<Service> Control;
  // Runs on the network thread only, like its resolver.
  std::shared_ptr<DNSChecker> DNS;
};

// log null: the process default logger; eng null: no engine to apply
// changes to. pool runs the service's reloads; ex is the network thread's.
FrontEnd NewFrontEnd(std::shared_ptr<config::Loaded> loaded, const queue::Repository* queue,
                     base::Logger* log, base::BlockingPool& pool,
                     std::shared_ptr<engine::Manager> eng, boost::asio::any_io_executor ex);

}  // namespace postern::control
