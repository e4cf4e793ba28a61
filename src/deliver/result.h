// The outcome of one delivery attempt. Outcomes are values, not errors:
// exactly one of the three flags is set, and Detail is what the queue
// manager records as the message's last error and last response.
#pragma once

#include <string>

namespace postern::deliver {

struct Result {
  bool Success = false;
  bool Permanent = false;
  bool Temporary = false;
  std::string Detail;
  // The exchanger's reply line that decided a failure; empty when no reply
  // did (a connection error, a refusal of our own).
  std::string Reply{};
  // That reply's RFC 3463 status ("5.1.1"), classified where the reply was
  // read: a delivery notice reports it as it is. Empty with Reply.
  std::string Status{};
  // The protocol the message travelled over when it was delivered by SMTP:
  // "TLSv1.3", "TLSv1.2" or "none"; empty otherwise.
  std::string TLS{};
  // Temporary because no exchanger answered at all: every one refused the
  // connection, timed out or closed it before its banner. The destination
  // is down, not merely unwilling.
  bool Unreachable = false;

  static Result Ok(std::string detail) {
    return {true, false, false, std::move(detail), {}, {}, {}, false};
  }
  static Result Perm(std::string detail) {
    return {false, true, false, std::move(detail), {}, {}, {}, false};
  }
  static Result Temp(std::string detail) {
    return {false, false, true, std::move(detail), {}, {}, {}, false};
  }
};

}  // namespace postern::deliver
