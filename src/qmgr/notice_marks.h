// The queue manager's pure helpers for delivery notices: who gets one, and
// how a bounce records what failed on the message's plan actions. Used by
// the plan walk and the delivery loop; no I/O, no failure.
#pragma once

#include <cstddef>
#include <string_view>

#include "message/meta.h"

namespace postern::qmgr {

// A notice goes to a real sender only: never to the null reverse path, so
// never for a notice itself, which travels with it.
bool wantsNotice(const message::Meta& meta);

// Records on every action not done what the notice will report: the failed
// action its status (as its delivery gave it) and diagnostic (the reply, or
// our own error); the others, not attempted, otherStatus. Actions refused
// earlier keep their own.
void markFailed(message::Meta& meta, size_t failed, std::string_view status,
                std::string_view diagnostic, std::string_view otherStatus);

}  // namespace postern::qmgr
