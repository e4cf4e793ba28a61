// The envelope sender of an outgoing copy; see envelope.h.
#include "qmgr/envelope.h"

#include "config/config.h"
#include "message/meta.h"
#include "srs/srs.h"

namespace postern::qmgr {

std::string CopySender(const config::Config& cfg, const message::DeliveryAction& action,
                       std::string_view mailFrom, const base::Time& now) {
  if (!cfg.SRS || action.Kind != message::kActionForward || mailFrom.empty()) {
    return std::string(mailFrom);
  }
  const srs::Options opts{cfg.SRS->Domain, cfg.SRS->Secret};
  return srs::Forward(mailFrom, opts, srs::DayNumber(now.unix_seconds));
}

}  // namespace postern::qmgr
