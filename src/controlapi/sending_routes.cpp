// The sending switch of a mailbox:
//   POST /v1/mailboxes/<address>/suspend   its submissions are refused
//   POST /v1/mailboxes/<address>/resume    it sends again (a suspension for
//                                          trying far past a limit is lifted too)
// Saved to the document like any edit and in force after the next apply;
// the mailbox's mail and password are left alone. The reply is {"mailbox",
// "ok", "sending"} with sending "suspended" or "allowed".
#include <string>
#include <utility>

#include "base/blocking.h"
#include "base/json.h"
#include "config/config.h"
#include "control/service.h"
#include "controlapi/internal.h"
#include "controlapi/server.h"
#include "limits/user_limits.h"
#include "web/reply.h"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair in coroutines with several suspensions (a known false
// positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace postern::controlapi {

boost::asio::awaitable<web::Response> Server::handleSending(const web::Request& /*req*/,
                                                            std::string path) const {
  const bool suspend = path.ends_with("/suspend");
  std::string address = path.substr(0, path.rfind('/'));
  if (address.empty() || address.find('/') != std::string::npos) {
    co_return web::PlainError(400, "\"/\" is not allowed in a mailbox address");
  }
  auto change = [ctl = ctl_, address, suspend] {
    return ctl->SetMailboxSending(address, suspend);
  };
  const base::Status st = co_await base::RunBlocking(*pool_, std::move(change));
  if (!st) co_return web::PlainError(statusCodeForEditErr(st.error()), st.error().Message());
  if (!suspend && sendingCounts_ != nullptr) {
    if (auto normal = config::NormalizeAddress(address)) sendingCounts_->Resume(*normal);
  }
  base::JSONWriter w(0, true);
  w.BeginObject().Key("mailbox").String(address).Key("ok").Bool(true);
  w.Key("sending").String(suspend ? "suspended" : "allowed").EndObject();
  co_return web::JSONReply(200, w.Take());
}

}  // namespace postern::controlapi
