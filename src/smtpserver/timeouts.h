// The deadlines of an SMTP session, and how long the whole of DATA may
// take. Plain values, fixed when the server starts; tests shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace postern::smtpserver {

// Deadlines of a session; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds Read{300'000};      // per command line; between two reads in DATA
  std::chrono::milliseconds Write{30'000};      // per reply
  std::chrono::milliseconds Handshake{30'000};  // TLS handshake
  // Reading what a client still sends after the last reply of a connection
  // we end ourselves, so the reply is not lost to a reset.
  std::chrono::milliseconds Drain{2'000};
  // Before the reply to a failed login: guessing gets slow.
  std::chrono::milliseconds AuthFailureDelay{1'000};
  // Before each refusal past the soft error limit (Protocol::ErrorPause).
  std::chrono::milliseconds ErrorDelay{1'000};
  // The whole of DATA may take as long as the size limit needs at this
  // rate, but never less than Read and at most DataMax (DataPhaseLimit).
  int64_t DataBytesPerSecond = 10'000;
  std::chrono::milliseconds DataMax{3'600'000};
};

// How long the whole of DATA may take for a message of up to maxBytes.
std::chrono::milliseconds DataPhaseLimit(int64_t maxBytes, const Timeouts& t);

}  // namespace postern::smtpserver
