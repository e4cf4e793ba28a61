// The optional features a compiled configuration has switched on, named
// by their keys, for the start-up line that says what is running and for
// -check. One list, so a new optional key is added in one place. Pure.
#include <string>
#include <vector>

#include "config/config.h"

namespace postern::config {

std::vector<std::string> EnabledFeatures(const Config& cfg) {
  std::vector<std::string> on;
  const auto add = [&](bool set, const char* name) {
    if (set) on.emplace_back(name);
  };
  add(cfg.DevMode, "dev_mode");
  add(cfg.InboundTLS != nullptr, "tls");
  add(cfg.SubmissionAuth, "submission_auth");
  add(cfg.TraceHeaders, "trace_headers");
  add(cfg.SMTPExtensions, "smtp_extensions");
  add(cfg.OutboundTLS == OutboundTLSMode::May, "outbound_tls");
  add(cfg.BounceNotices, "bounce_notices");
  add(cfg.DeliverAtOnce, "deliver_at_once");
  add(cfg.QueueAdmin, "queue_admin");
  add(cfg.Metrics, "metrics");
  add(cfg.Relay.has_value(), "relay_host");
  add(cfg.SRS.has_value(), "srs");
  add(cfg.Admin.has_value(), "admin");
  return on;
}

}  // namespace postern::config
