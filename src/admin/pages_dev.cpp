// The development viewers: the local inbox picker and file list, the fake
// outbox list and one raw message. Every file access runs on the pool and
// stays inside the data directory (devfiles.h).
#include <string>
#include <utility>
#include <vector>

#include "admin/console.h"
#include "admin/devfiles.h"
#include "admin/views.h"
#include "base/blocking.h"
#include "base/quote.h"
#include "config/config.h"
#include "devmode/outbox.h"
#include "config/config.h"
#include "engine/manager.h"
#include "localdelivery/mailbox_store.h"
#include "web/form.h"
#include "web/reply.h"

namespace postern::admin {

namespace asio = boost::asio;

namespace {

std::string dataPathOf(const Server::Call& call) {
  return call.snap.Config ? call.snap.Config->DataPath : std::string();
}

// The store in force; a console without an engine builds the one its
// configuration asks for. None without a configuration.
std::shared_ptr<const localdelivery::MailboxStore> storeOf(const Server& server,
                                                           const Server::Call& call) {
  if (server.Engine()) return server.Engine()->ActiveStore();
  return call.snap.Config ? engine::MailboxStoreFor(*call.snap.Config) : nullptr;
}

// Maildir messages are shown beside the .eml files only where mailboxes
// are kept as Maildirs.
bool maildirsOf(const Server& server, const Server::Call& call) {
  const auto store = storeOf(server, call);
  return store && store->KeepsMaildirs();
}

PageBase devBase(const Server::Call& call, bool lite) { return PageBase{call.csrf, lite}; }

}  // namespace

asio::awaitable<web::Response> Server::handleDevInbox(const web::Request& req, const Call& call) {
  if (req.Method != "GET") co_return web::PlainError(405, "GET only");
  auto query = web::ParseQuery(req.RawQuery);
  const std::string sel(base::TrimSpace(query ? query->Get("mb") : std::string()));
  std::vector<std::string> mailboxes;
  if (call.snap.Root) {
    for (const auto& m : call.snap.Root->Mailboxes) {
      mailboxes.emplace_back(base::TrimSpace(m.Address));
    }
  }
  std::vector<std::string> files;
  if (!sel.empty()) {
    auto list = [store = storeOf(*this, call), sel] {
      if (!store) return std::vector<std::string>{};
      auto listed = store->List(sel);
      return listed ? std::move(*listed) : std::vector<std::string>{};
    };
    files = co_await base::RunBlocking(*deps_.pool, std::move(list));
  }
  co_return page("dev_inbox", devInboxView(devBase(call, deps_.liteOnly), mailboxes, sel, files));
}

asio::awaitable<web::Response> Server::handleDevOutbox(const web::Request& req,
                                                       const Call& call) {
  if (req.Method != "GET") co_return web::PlainError(405, "GET only");
  auto list = [data = dataPathOf(call)] { return devmode::ListOutboxFiles(data); };
  auto files = co_await base::RunBlocking(*deps_.pool, std::move(list));
  if (!files) co_return web::PlainError(500, files.error().Message());
  co_return page("dev_outbox", devOutboxView(devBase(call, deps_.liteOnly), *files));
}

asio::awaitable<web::Response> Server::handleDevRaw(const web::Request& req, const Call& call) {
  if (req.Method != "GET") co_return web::PlainError(405, "GET only");
  auto query = web::ParseQuery(req.RawQuery);
  web::Values q = query ? std::move(*query) : web::Values();
  auto read = [data = dataPathOf(call), kind = q.Get("kind"), mb = q.Get("mb"),
               file = q.Get("file"), maildir = maildirsOf(*this, call)] {
    return readRawMessage(data, kind, mb, file, maildir);
  };
  RawMessage raw = co_await base::RunBlocking(*deps_.pool, std::move(read));
  co_return page("dev_raw", devRawView(devBase(call, deps_.liteOnly), raw));
}

}  // namespace postern::admin
