// Delivery status notifications (RFC 3464): the multipart/report message
// that tells the sender of a bounced message which recipients failed, with
// each one's status and the remote reply, and the original headers
// attached. Pure text building: no I/O, never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "message/meta.h"

namespace postern::notice {

// One recipient the notice reports as failed.
struct FailedRecipient {
  std::string Address;
  std::string Status;      // an RFC 3463 status code such as "5.1.1"
  std::string Diagnostic;  // the remote reply, or our own error text; may be empty
};

struct Report {
  std::string Hostname;  // this server: From MAILER-DAEMON@, Reporting-MTA
  std::string NoticeID;  // the notice's queue identifier: Message-ID, boundary
  std::string Sender;    // the bounced message's envelope sender, the notice's To
  base::Time Arrival;    // when the bounced message was accepted
  base::Time Now;        // when the notice is written
  std::string Reason;    // the bounced message's last error, for the reader
  std::vector<FailedRecipient> Recipients;
};

// The whole notice, CR LF line ends, ready to be queued.
std::string Build(const Report& report, std::string_view originalRaw);

// The failed recipients as a bounce recorded them: every action not done,
// with the status and diagnostic kept on it ("5.0.0" when none was kept).
// A record without a plan (bounced by an earlier version: every record is
// given a plan before it is delivered now) names every envelope recipient
// with "5.0.0" and the message's last response.
std::vector<FailedRecipient> FailedRecipients(const message::Meta& meta);

// The header block of a message (up to the first empty line), at most
// maxBytes long and cut only at a line end; always ends in CR LF unless empty.
std::string HeaderBlock(std::string_view raw, size_t maxBytes);

}  // namespace postern::notice
