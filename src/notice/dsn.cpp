// Building delivery status notifications; see dsn.h. The machine-readable
// part is plain US-ASCII as RFC 3464 asks: texts that carry other bytes or
// line breaks are cleaned, never passed through, so a peer's reply cannot
// add fields or lines to the report.
#include "notice/dsn.h"

#include "base/quote.h"
#include "base/time.h"
#include "deliver/protocol.h"

namespace postern::notice {

namespace {

// The original's header block is attached, not its body; a header block
// larger than this is cut.
constexpr size_t kMaxAttachedHeaders = 64 * 1024;
// Longer diagnostics are cut, keeping lines far below the 998-byte limit.
constexpr size_t kMaxDiagnostic = 600;

// Printable US-ASCII only; anything else becomes "?", line breaks a blank.
std::string ascii(std::string_view text, size_t max = kMaxDiagnostic) {
  std::string out;
  for (const char ch : text) {
    if (out.size() >= max) break;
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c >= 0x7f) {
      out += '?';
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::vector<FailedRecipient> FailedRecipients(const message::Meta& meta) {
  std::vector<FailedRecipient> out;
  const bool plan = meta.Delivery && meta.Delivery->Actions && !meta.Delivery->Actions->empty();
  if (!plan) {
    if (!meta.Envelope.RcptTo) return out;
    for (const auto& rcpt : *meta.Envelope.RcptTo) {
      out.push_back({rcpt, "5.0.0", meta.LastResponse});
    }
    return out;
  }
  for (const auto& action : *meta.Delivery->Actions) {
    if (action.Done) continue;
    const std::string& address =
        action.Kind == message::kActionLocalInbox ? action.Mailbox : action.ForwardTo;
    out.push_back({address, action.Status.empty() ? "5.0.0" : action.Status, action.Diagnostic});
  }
  return out;
}

std::string HeaderBlock(std::string_view raw, size_t maxBytes) {
  size_t end = raw.size();
  if (raw.starts_with("\r\n")) return {};
  if (const size_t blank = raw.find("\r\n\r\n"); blank != std::string_view::npos) {
    end = blank + 2;
  }
  if (end > maxBytes) {
    const size_t lastLine = raw.substr(0, maxBytes).rfind("\r\n");
    end = lastLine == std::string_view::npos ? 0 : lastLine + 2;
  }
  std::string out(raw.substr(0, end));
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::string Build(const Report& r, std::string_view originalRaw) {
  const std::string boundary = "=_" + r.NoticeID;
  const std::string host = ascii(r.Hostname, 255);
  std::string m;
  m += "From: MAILER-DAEMON@" + host + "\r\n";
  m += "To: <" + ascii(r.Sender, 512) + ">\r\n";
  m += "Subject: Undelivered Mail Returned to Sender\r\n";
  m += "Date: " + base::FormatRFC5322(r.Now) + "\r\n";
  m += "Message-ID: <" + r.NoticeID + "@" + host + ">\r\n";
  m += "Auto-Submitted: auto-replied\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/report; report-type=delivery-status;\r\n";
  m += "\tboundary=\"" + boundary + "\"\r\n";
  m += "\r\n";
  m += "This is a MIME-encapsulated message.\r\n\r\n";

  m += "--" + boundary + "\r\n";
  m += "Content-Description: Notification\r\n";
  m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
  m += "This is the mail system at host " + host + ".\r\n\r\n";
  m += "Your message could not be delivered to one or more recipients.\r\n";
  m += "Its headers are attached below.\r\n\r\n";
  if (!r.Reason.empty()) m += "Reason: " + ascii(r.Reason) + "\r\n\r\n";
  for (const auto& rcpt : r.Recipients) {
    m += "<" + ascii(rcpt.Address, 512) + ">: ";
    m += rcpt.Diagnostic.empty() ? std::string("not delivered") : ascii(rcpt.Diagnostic);
    m += "\r\n";
  }
  m += "\r\n";

  m += "--" + boundary + "\r\n";
  m += "Content-Description: Delivery report\r\n";
  m += "Content-Type: message/delivery-status\r\n\r\n";
  m += "Reporting-MTA: dns; " + host + "\r\n";
  if (!r.Arrival.IsZero()) m += "Arrival-Date: " + base::FormatRFC5322(r.Arrival) + "\r\n";
  for (const auto& rcpt : r.Recipients) {
    m += "\r\n";
    m += "Final-Recipient: rfc822; " + ascii(rcpt.Address, 512) + "\r\n";
    m += "Action: failed\r\n";
    m += "Status: " + ascii(rcpt.Status, 16) + "\r\n";
    if (!rcpt.Diagnostic.empty()) {
      // A reply from the exchanger is an SMTP diagnostic; our own texts
      // (connection errors, local failures) are of a private type.
      const bool smtp = deliver::parseSMTPCode(rcpt.Diagnostic).has_value();
      m += std::string("Diagnostic-Code: ") + (smtp ? "smtp; " : "X-Postern; ") +
           ascii(rcpt.Diagnostic) + "\r\n";
    }
    m += "Last-Attempt-Date: " + base::FormatRFC5322(r.Now) + "\r\n";
  }
  m += "\r\n";

  m += "--" + boundary + "\r\n";
  m += "Content-Description: Undelivered Message Headers\r\n";
  m += "Content-Type: text/rfc822-headers\r\n\r\n";
  m += HeaderBlock(originalRaw, kMaxAttachedHeaders);
  m += "\r\n";
  m += "--" + boundary + "--\r\n";
  return m;
}

}  // namespace postern::notice
