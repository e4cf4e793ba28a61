// TEMPORARY until the web package's HTTPS client lands.
#include "certmanager/acme.h"

namespace postern::certmanager {

base::Result<std::shared_ptr<httpDoer>> newHTTPSDoer(runner&, const std::string&) {
  return base::Fail("acme: no HTTPS client in this build");
}

}  // namespace postern::certmanager
