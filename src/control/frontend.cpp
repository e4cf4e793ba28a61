// The front ends' control service and DNS checker; see frontend.h.
#include "control/frontend.h"

#include <utility>

#include "base/log.h"
#include "control/dns_check.h"
#include "control/service.h"
#include "deliver/resolver.h"
#include "engine/manager.h"

namespace postern::control {

// Puts together the control service and a DNS checker with its default time limits. The checker's
// resolver is built on ex, so its checks must run there too.
FrontEnd NewFrontEnd(std::shared_ptr<config::Loaded> loaded, const queue::Repository* queue,
                     base::Logger* log, base::BlockingPool& pool,
                     std::shared_ptr<engine::Manager> eng, boost::asio::any_io_executor ex) {
  FrontEnd out;
  out.Control = New(std::move(loaded), queue, &base::OrDefault(log), pool);
  // Without an engine the control service is still returned, just with none bound.
  if (eng) out.Control->BindEngine(std::move(eng));
  out.DNS = std::make_shared<DNSChecker>(deliver::NewAresResolver(std::move(ex)));
  return out;
}

}  // namespace postern::control
