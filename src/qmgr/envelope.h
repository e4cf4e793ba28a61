// The envelope sender each outgoing copy of a message is sent with. Pure:
// the configuration, the action and the day decide.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace postern::config {
class Config;
}

namespace postern::message {
struct DeliveryAction;
}

namespace postern::qmgr {

// The queued sender, except for a "forward" action under srs: that copy
// leaves with an SRS0 address on the SRS domain, so the receiving side's
// SPF check judges us and not the original sender's domain, and a bounce
// finds its way back. Relays of our own users' mail and the null sender
// keep the queued sender.
std::string CopySender(const config::Config& cfg, const message::DeliveryAction& action,
                       std::string_view mailFrom, const base::Time& now);

}  // namespace postern::qmgr
