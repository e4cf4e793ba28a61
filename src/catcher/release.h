// Release: a caught message sent on to a real server (dev_release:), to
// the recipients its allowlist names and to no one else. The refusals are
// values with a reason a developer can act on; nothing is retried.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "catcher/index.h"
#include "config/catcher.h"
#include "deliver/resolver.h"

namespace postern::catcher {

struct ReleaseReport {
  std::vector<std::string> Sent;
  std::vector<std::pair<std::string, std::string>> Refused;  // recipient, why
};

// Refused for want of a pattern; the rest for the server's sake.
inline constexpr std::string_view kNotAllowed = "not in dev_release.allow";

// Sends raw (its line ends made CR LF) from envelopeFrom to the allowed
// recipients in one transaction with the release server.
boost::asio::awaitable<ReleaseReport> Release(const config::DevRelease& server,
                                              std::shared_ptr<deliver::Resolver> dns,
                                              std::string hostname, std::string envelopeFrom,
                                              std::vector<std::string> recipients,
                                              std::string raw);

// The envelope sender a release uses: the message's own, else a copy's
// that no SRS rewrite made.
std::string ReleaseSender(const Entry& e);

// Bare LF and bare CR become CR LF, as SMTP wants them.
std::string WithCRLF(std::string_view raw);

}  // namespace postern::catcher
