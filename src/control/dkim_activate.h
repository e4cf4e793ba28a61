// Activating a pending DKIM key from a front end (the API and the console
// share it): the key's record must be visible in DNS first, or receivers
// would fail every message signed with it. The check goes through the
// server's own resolver, bounded in time; refusals are values.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace postern::base {
class BlockingPool;
}

namespace postern::control {

class DNSChecker;
class Service;

// Unless force, looks up the pending key's TXT record and refuses with
// ErrKeyNotPublished (the detail says what DNS answered, or that there is
// no resolver to ask) when DNS does not show it; then Service::
// ActivateDKIMKey on pool, whose refusals (no such key, not pending) come
// back as they are. Runs on the resolver's executor (the network thread).
boost::asio::awaitable<base::Status> ActivateDKIMKeyChecked(std::shared_ptr<Service> svc,
                                                            base::BlockingPool& pool,
                                                            std::shared_ptr<DNSChecker> dns,
                                                            std::string domain,
                                                            std::string selector, bool force);

}  // namespace postern::control
