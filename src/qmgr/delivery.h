// One delivery's state, shared by the delivery coroutine, the work it hands
// to the pool (delivery.cpp) and the sends under destination limits
// (destinations.cpp). Owned jointly through a shared_ptr; touched by one
// of them at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "deliver/body.h"
#include "deliver/result.h"
#include "localdelivery/mailbox_store.h"
#include "message/meta.h"
#include "qmgr/manager.h"
#include "qmgr/walk.h"

namespace postern::qmgr {

struct Manager::Delivery {
  std::string id;
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const localdelivery::MailboxStore> store;
  Policy policy;
  message::Meta meta;
  // The queued message, streamed to the exchangers from its open file.
  deliver::Body body;
  // The same read whole, once a mailbox copy needs it.
  std::optional<std::string> raw;
  // The answer to the send being recorded, for its report.
  deliver::Result sent;
  // The weakest protocol this run's sends used.
  std::string tls;
  // Answers a shared transaction gave for actions the walk has not reached
  // yet, by action index: handed to the walk when it asks for that send.
  std::map<size_t, deliver::Result> answered{};
  // The answers of the last hand-over of mailbox copies, by action, not
  // yet given to the walk.
  std::map<size_t, deliver::Result> handedOver;
};

}  // namespace postern::qmgr
