// The bounded pool's thread priority; see boundedpool.h. Linux keeps a nice
// value per thread, so lowering one pool thread's leaves every other
// thread of the process as it was.
#include "base/boundedpool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace postern::base {

void BoundedPool::EnterThread() const {
  if (niceness_ == 0) return;
  // A thread of this pool serves no other; once is enough for its life.
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const pid_t tid = ::gettid();
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current + niceness_);
}

}  // namespace postern::base
