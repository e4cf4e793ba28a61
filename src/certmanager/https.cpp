// TEMPORARY until the web package's HTTPS client lands.
#include "certmanager/acme.h"

namespace postern::certmanager {

base::Result<std::shared_ptr<httpDoer>> newHTTPSDoer(runner&, const std::string&) {
  return base::Fail("acme: no HTTPS client in this build");
}

}  // namespace postern::certmanager

#include "base/log.h"
#include "certmanager/listener.h"

namespace postern::certmanager {
void launchChallengeListener(runner&, base::Logger& log, const std::string&,
                             std::shared_ptr<ChallengeHandler>) {
  log.Error("acme_http01_error", {{"err", "no HTTP server in this build"}});
}
}  // namespace postern::certmanager
