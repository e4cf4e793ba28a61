// The optional delivery keys of the server section: outbound_tls and
// bounce_notices. Both are off when absent, so a file without them runs and
// saves exactly as before. Validation failures are error values in the
// style of the other rules; compiling cannot fail once validation passed.
#include <string>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {

std::string outboundTLSValue(const ServerYAML& server) {
  return base::ToLower(base::TrimSpace(server.OutboundTLS));
}

}  // namespace

base::Status validateDeliveryKeys(const ServerYAML& server) {
  // An empty value counts as absent, like every other optional text key.
  const std::string mode = outboundTLSValue(server);
  if (!mode.empty() && mode != "may" && mode != "none") {
    return base::Fail("server.outbound_tls: unknown " + base::Quote(server.OutboundTLS) +
                      " (use " + base::Quote("may") + " or " + base::Quote("none") + ")");
  }
  return {};
}

void compileDeliveryKeys(const ServerYAML& server, Config& cfg) {
  const std::string mode = outboundTLSValue(server);
  cfg.OutboundTLSSet = !mode.empty();
  cfg.OutboundTLS = mode == "may" ? OutboundTLSMode::May : OutboundTLSMode::None;
  cfg.BounceNotices = server.BounceNotices.value_or(false);
  cfg.Metrics = server.Metrics.value_or(false);
}

}  // namespace postern::config
