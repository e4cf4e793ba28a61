// What -check judges beyond a successful compile: listen addresses that no
// listener could bind, and values the running server quietly replaces with
// its default. Pure over the document and the compiled record; a problem is
// an error value, a warning a line of text.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "config/check.h"
#include "config/config.h"
#include "web/hostport.h"

namespace postern::config {

namespace {

// A numeric port above 65535 would fail only when the listener starts,
// after -check had called the file fine. A service name ("smtp") is the
// resolver's to judge.
base::Status checkListen(std::string_view key, const std::string& addr) {
  if (addr.empty()) return {};
  const auto split = web::SplitHostPort(addr);
  if (!split) return base::FailWrap(std::string(key) + ": ", split.error());
  const std::string& port = split->second;
  if (port.empty()) return base::Fail(std::string(key) + ": missing port in " + base::Quote(addr));
  if (!std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c) != 0; })) return {};
  if (port.size() > 5 || std::stoi(port) > 65535) {
    return base::Fail(std::string(key) + ": port " + port + " out of range (0-65535) in " +
                      base::Quote(addr));
  }
  return {};
}

}  // namespace

base::Status CheckListenAddresses(const Config& cfg) {
  if (auto st = checkListen("server.listen", cfg.ListenAddr); !st) return st;
  if (auto st = checkListen("server.submission_listen", cfg.SubmissionListenAddr); !st) return st;
  return checkListen("server.smtps_listen", cfg.SMTPSListenAddr);
}

std::vector<std::string> ReplacedValues(const Root& root) {
  std::vector<std::string> out;
  const std::string scan(base::TrimSpace(root.Server.QMGRScanInterval));
  if (!scan.empty()) {
    const auto parsed = base::ParseDuration(scan);
    static_assert(kDefaultScanInterval == std::chrono::seconds(2));
    const char* used = "2s";  // kDefaultScanInterval, as the file would write it
    if (!parsed) {
      out.push_back("server.qmgr_scan_interval " + base::Quote(scan) +
                    " is not a duration (such as 30s or 5m); " + used + " is used");
    } else if (*parsed <= base::Duration::zero()) {
      out.push_back("server.qmgr_scan_interval " + base::Quote(scan) + " is not positive; " +
                    used + " is used");
    }
  }
  return out;
}

}  // namespace postern::config
