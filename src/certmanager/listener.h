// The http-01 challenge listener: an HTTP server on the configured address
// that serves the challenge handler, with a 20 s limit for request headers.
// It runs on the manager's own loop until the manager stops (then it shuts
// down gracefully within Stop's grace); failing to listen is logged
// ("acme_http01_error") and leaves the manager running without it.
#pragma once

#include <memory>
#include <string>

namespace postern::base {
class Logger;
}

namespace postern::certmanager {

class ChallengeHandler;
class runner;

void launchChallengeListener(runner& r, base::Logger& log, const std::string& addr,
                             std::shared_ptr<ChallengeHandler> handler);

}  // namespace postern::certmanager
