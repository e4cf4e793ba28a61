// The development sender: every outgoing copy goes to the fake outbox, on
// the blocking pool. A copy that cannot be written is Temporary (logged as
// an ERROR), so the queue tries again; nothing is ever sent.
#include "outbound/dev.h"

#include "base/blocking.h"
#include "base/log.h"
#include "devmode/outbox.h"

namespace postern::outbound {

boost::asio::awaitable<deliver::Result> Dev::Forward(std::string_view hostname,
                                                     std::string_view mailFrom,
                                                     std::string_view to,
                                                     const deliver::Body& body,
                                                     std::string_view note,
                                                     std::string_view /*dkimDomain*/) const {
  // The outbox file is written whole: development mail is small, and this
  // sender never runs in production.
  auto write = [&]() -> base::Status {
    auto raw = body.ReadAllBlocking();
    if (!raw) return std::unexpected(raw.error());
    return devmode::WriteOutbox(DataPath, hostname, mailFrom, to, "forward", note, "fwd", *raw);
  };
  // The views stay valid: the caller awaits us, and we await the pool. A
  // sender built without a pool writes in place rather than crash.
  // (No co_await inside ?: here: g++ 12 mishandles temporaries there.)
  base::Status st;
  if (Pool != nullptr) {
    st = co_await base::RunBlocking(*Pool, write);
  } else {
    st = write();
  }
  if (!st) {
    if (Log != nullptr) Log->Error("dev_outbox_write_failed", {{"to", to}, {"err", st.error()}});
    co_return deliver::Result::Temp(st.error().Message());
  }
  if (Log != nullptr) Log->Info("dev_outbox_forward", {{"to", to}, {"note", note}});
  co_return deliver::Result::Ok("dev fake outbound stored");
}

std::shared_ptr<const Sender> NewDev(std::string dataPath, std::string hostname,
                                     base::Logger* log, base::BlockingPool* pool) {
  return std::make_shared<const Dev>(std::move(dataPath), std::move(hostname), log, pool);
}

}  // namespace postern::outbound
