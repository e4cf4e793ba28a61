// The mailbox store as deliveries and the console see it: one interface
// with the flat .eml layout, the Maildir layout and the hand-over to an
// LMTP peer behind it, chosen once per configuration (the engine builds
// it). A store is immutable and shared as a pointer to const; every
// method is safe from any thread. Errors are values, as in store.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"
#include "deliver/body.h"
#include "deliver/lmtp.h"
#include "deliver/result.h"
#include "localdelivery/maildir.h"

namespace postern::base {
class Dir;
}

namespace postern::localdelivery {

class MailboxStore {
 public:
  virtual ~MailboxStore() = default;

  // True where copies are handed to a peer (Deliver, awaited on the
  // network thread) instead of written here (Store, StoreLinked, blocking,
  // on the pool).
  virtual bool HandsOver() const { return false; }

  // One copy of the message queued as queueID into the mailbox. Returns
  // once the copy is on stable storage.
  virtual base::Status Store(std::string_view mailboxAddr, std::string_view queueID,
                             std::string_view raw) const = 0;
  // The same with the queued file (srcName in srcDir) linked in place of a
  // written copy; ErrCannotLink, having changed nothing, where the two
  // cannot share a file: write with Store then.
  virtual base::Status StoreLinked(std::string_view mailboxAddr, std::string_view queueID,
                                   const base::Dir& srcDir, std::string_view srcName) const = 0;

  // One hand-over of a message for several mailboxes: an answer per
  // mailbox, in their order, each with exactly one flag set. Stores that
  // write copies themselves answer every mailbox Temporary.
  virtual boost::asio::awaitable<std::vector<deliver::Result>> Deliver(
      std::string mailFrom, std::vector<std::string> mailboxes, deliver::Body body) const;

  // The message files of a mailbox that this store wrote, as ReadMessage
  // and ReadMaildirMessage name them, in byte order. Blocking.
  virtual base::Result<std::vector<std::string>> List(std::string_view mailboxAddr) const;

  // True where mailboxes are Maildirs: their messages are named as
  // ListMaildirFiles names them, and read with ReadMaildirMessage.
  virtual bool KeepsMaildirs() const { return false; }

  // Removes what deliveries cut off by a crash left behind. Blocking.
  virtual TmpSweep SweepInterrupted(base::Time /*now*/) const { return {}; }
};

// The flat layout: <data>/mailboxes/<domain>/<local>/<queue id>.eml.
std::shared_ptr<const MailboxStore> NewFlatStore(std::string dataPath);

// Maildirs below the mailbox directories; host names the copies.
std::shared_ptr<const MailboxStore> NewMaildirStore(std::string dataPath, std::string host);

// Copies handed to an LMTP peer (server.mailbox_transport: lmtp): Deliver
// only; Store and StoreLinked fail, as nothing is written here.
std::shared_ptr<const MailboxStore> NewLMTPStore(deliver::LMTPClient client);

}  // namespace postern::localdelivery
