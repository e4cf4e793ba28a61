// The runtime engine as the queue manager sees it: read-locked lookups.
// Thread-safe because the engine's readers are; cannot fail.
#include <memory>
#include <utility>

#include "engine/manager.h"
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

 private:
  std::shared_ptr<const engine::Manager> eng_;
};

}  // namespace

std::shared_ptr<const Engine> EngineView(std::shared_ptr<const engine::Manager> eng) {
  return std::make_shared<View>(std::move(eng));
}

}  // namespace postern::qmgr
