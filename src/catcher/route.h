// What production would do with a caught message's outbound copies: the
// exchangers each recipient domain's MX data names, best first, asked
// through the project's resolver with every look-up bounded in time.
// A failed look-up is a value (Problem), never an error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time.h"
#include "catcher/index.h"
#include "deliver/resolver.h"

namespace postern::catcher {

struct Exchangers {
  std::string Domain;
  std::vector<std::string> Hosts;  // best first
  std::string Problem;             // why there are none; empty when Hosts is set
};

// One entry per distinct domain of the outbound copies' recipients, in the
// order they first appear.
boost::asio::awaitable<std::vector<Exchangers>> LookupExchangers(
    const Entry& e, std::shared_ptr<deliver::Resolver> dns, base::Duration timeout);

}  // namespace postern::catcher
