// The two layouts postern writes itself, behind the store interface: each
// keeps its data directory (and the Maildir its host name) and calls the
// functions of store.h and maildir.h. What a layout does not do has one
// answer here.
#include "localdelivery/mailbox_store.h"

#include <utility>

#include "localdelivery/store.h"

namespace postern::localdelivery {

boost::asio::awaitable<std::vector<deliver::Result>> MailboxStore::Deliver(
    std::string /*mailFrom*/, std::vector<std::string> mailboxes, deliver::Body /*body*/) const {
  co_return std::vector<deliver::Result>(
      mailboxes.size(), deliver::Result::Temp("this mailbox store writes its copies itself"));
}

base::Result<std::vector<std::string>> MailboxStore::List(std::string_view /*mailboxAddr*/) const {
  return std::vector<std::string>{};
}

namespace {

class FlatStore final : public MailboxStore {
 public:
  explicit FlatStore(std::string dataPath) : data_(std::move(dataPath)) {}

  base::Status Store(std::string_view mailboxAddr, std::string_view queueID,
                     std::string_view raw) const override {
    return localdelivery::Store(data_, mailboxAddr, queueID, raw);
  }
  base::Status StoreLinked(std::string_view mailboxAddr, std::string_view queueID,
                           const base::Dir& srcDir, std::string_view srcName) const override {
    return localdelivery::StoreLinked(data_, mailboxAddr, queueID, srcDir, srcName);
  }
  base::Result<std::vector<std::string>> List(std::string_view mailboxAddr) const override {
    return ListMessageFiles(data_, mailboxAddr);
  }

 private:
  std::string data_;
};

class MaildirStore final : public MailboxStore {
 public:
  MaildirStore(std::string dataPath, std::string host)
      : data_(std::move(dataPath)), host_(std::move(host)) {}

  base::Status Store(std::string_view mailboxAddr, std::string_view queueID,
                     std::string_view raw) const override {
    return StoreMaildir(data_, mailboxAddr, queueID, host_, raw);
  }
  base::Status StoreLinked(std::string_view mailboxAddr, std::string_view queueID,
                           const base::Dir& srcDir, std::string_view srcName) const override {
    return StoreMaildirLinked(data_, mailboxAddr, queueID, host_, srcDir, srcName);
  }
  // The .eml files of the time before the switch to Maildirs stay in view.
  base::Result<std::vector<std::string>> List(std::string_view mailboxAddr) const override {
    auto listed = ListMessageFiles(data_, mailboxAddr);
    std::vector<std::string> names = listed ? std::move(*listed) : std::vector<std::string>{};
    if (auto boxed = ListMaildirFiles(data_, mailboxAddr)) {
      names.insert(names.end(), boxed->begin(), boxed->end());
    }
    return names;
  }
  bool KeepsMaildirs() const override { return true; }
  TmpSweep SweepInterrupted(base::Time now) const override {
    return CleanMaildirTmp(data_, kMaildirTmpMaxAge, now);
  }

 private:
  std::string data_;
  std::string host_;
};

// The peer writes the copies and keeps them where postern does not look.
class LMTPStore final : public MailboxStore {
 public:
  explicit LMTPStore(deliver::LMTPClient client) : client_(std::move(client)) {}

  bool HandsOver() const override { return true; }
  base::Status Store(std::string_view /*mailboxAddr*/, std::string_view /*queueID*/,
                     std::string_view /*raw*/) const override {
    return base::Fail("mailbox copies go to the LMTP peer");
  }
  base::Status StoreLinked(std::string_view mailboxAddr, std::string_view queueID,
                           const base::Dir& /*srcDir*/, std::string_view /*srcName*/) const override {
    return Store(mailboxAddr, queueID, {});
  }
  boost::asio::awaitable<std::vector<deliver::Result>> Deliver(
      std::string mailFrom, std::vector<std::string> mailboxes,
      deliver::Body body) const override {
    co_return co_await client_.Deliver(mailFrom, mailboxes, body);
  }

 private:
  deliver::LMTPClient client_;
};

}  // namespace

std::shared_ptr<const MailboxStore> NewLMTPStore(deliver::LMTPClient client) {
  return std::make_shared<LMTPStore>(std::move(client));
}

std::shared_ptr<const MailboxStore> NewFlatStore(std::string dataPath) {
  return std::make_shared<FlatStore>(std::move(dataPath));
}

std::shared_ptr<const MailboxStore> NewMaildirStore(std::string dataPath, std::string host) {
  return std::make_shared<MaildirStore>(std::move(dataPath), std::move(host));
}

}  // namespace postern::localdelivery
