// The connection watchdog; see deadline.h. The timer's handler holds only a
// weak reference to the state, so a Deadline that goes away with a wait
// still pending (or already queued) is never touched by it.
#include "base/deadline.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace postern::base {

struct Deadline::State {
  State(boost::asio::any_io_executor ex, std::function<void()> fn)
      : timer(std::move(ex)), onExpire(std::move(fn)) {}
  boost::asio::steady_timer timer;
  std::function<void()> onExpire;
  Clock::time_point until = Clock::time_point::max();
  bool armed = false;
  bool expired = false;
};

Deadline::Deadline(boost::asio::any_io_executor ex, std::function<void()> onExpire)
    : state_(std::make_shared<State>(std::move(ex), std::move(onExpire))) {}

Deadline::~Deadline() {
  state_->onExpire = nullptr;
  state_->timer.cancel();
}

void Deadline::Set(Clock::time_point until) {
  State& s = *state_;
  s.until = until;
  s.expired = false;
  // Several reads of one line share one deadline: keep the wait we have.
  if (s.armed && s.timer.expiry() == until) return;
  s.timer.expires_at(until);  // aborts the wait already pending, if any
  s.armed = true;
  s.timer.async_wait([weak = std::weak_ptr<State>(state_)](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec == boost::asio::error::operation_aborted) return;
    self->armed = false;
    // A deadline moved while this wait was already firing is not yet due.
    if (self->until > Clock::now() || !self->onExpire) return;
    self->expired = true;
    self->onExpire();
  });
}

void Deadline::Clear() {
  state_->until = Clock::time_point::max();
  state_->expired = false;
  state_->armed = false;
  state_->timer.cancel();
}

bool Deadline::Expired() const { return state_->expired; }

}  // namespace postern::base
