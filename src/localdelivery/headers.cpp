// The delivery headers of a mailbox copy: the envelope sender as
// Return-Path: and the mailbox as Delivered-To: (RFC 5321 section 4.4 and
// common practice). Pure; client-written addresses are made header-safe.
#include <string>
#include <string_view>

#include "localdelivery/store.h"

namespace postern::localdelivery {

namespace {

void appendSafe(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool breaks = u < 0x20 || u == 0x7f || c == '<' || c == '>';
    out += breaks ? '?' : c;
  }
}

}  // namespace

std::string DeliveryHeaders(std::string_view sender, std::string_view mailbox) {
  std::string out = "Return-Path: <";
  appendSafe(out, sender);
  out += ">\r\nDelivered-To: ";
  appendSafe(out, mailbox);
  out += "\r\n";
  return out;
}

}  // namespace postern::localdelivery
