// The runtime engine as the queue manager sees it: read-locked lookups.
// Thread-safe because the engine's readers are; cannot fail.
#include <memory>
#include <utility>

#include "config/config.h"
#include "engine/manager.h"
#include "localdelivery/mailbox_store.h"
#include "qmgr/manager.h"

namespace postern::qmgr {

namespace {

class View final : public Engine {
 public:
  explicit View(std::shared_ptr<const engine::Manager> eng) : eng_(std::move(eng)) {}
  std::shared_ptr<const config::Config> ActiveConfig() const override {
    return eng_->ActiveConfig();
  }
  std::shared_ptr<const outbound::Sender> ActiveSender() const override {
    return eng_->ActiveSender();
  }
  std::shared_ptr<const router::Router> ActiveRouter() const override {
    return eng_->ActiveRouter();
  }
  std::shared_ptr<const localdelivery::MailboxStore> ActiveStore() const override {
    return eng_->ActiveStore();
  }

 private:
  std::shared_ptr<const engine::Manager> eng_;
};

}  // namespace

std::shared_ptr<const localdelivery::MailboxStore> Engine::ActiveStore() const {
  const auto cfg = ActiveConfig();
  return cfg ? engine::MailboxStoreFor(*cfg) : nullptr;
}

std::shared_ptr<const Engine> EngineView(std::shared_ptr<const engine::Manager> eng) {
  return std::make_shared<View>(std::move(eng));
}

}  // namespace postern::qmgr
