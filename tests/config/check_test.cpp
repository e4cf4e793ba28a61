// What -check says beyond the compile: listen ports no listener could bind
// are problems, scan intervals the queue manager would replace are warnings
// that name the value used.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/check.h"
#include "config/config.h"

namespace postern::config {
namespace {

TEST(CheckListenAddresses, APortOutOfRangeOrMissingIsAProblem) {
  const struct {
    const char* listen;
    const char* submission;
    const char* want;  // "" when fine
  } rows[] = {
      {"127.0.0.1:25", "", ""},
      {":25", ":587", ""},
      {"[::1]:65535", "0.0.0.0:0", ""},
      {"127.0.0.1:smtp", "", ""},  // a service name is the resolver's to judge
      {"127.0.0.1:99999", "", "server.listen: port 99999 out of range (0-65535) in \"127.0.0.1:99999\""},
      {":25", ":65536", "server.submission_listen: port 65536 out of range (0-65535) in \":65536\""},
      {":25", ":0000099999", "server.submission_listen: port 0000099999 out of range"},
      {"127.0.0.1", "", "server.listen: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "", "server.listen: missing port in \"127.0.0.1:\""},
  };
  for (const auto& row : rows) {
    Config cfg;
    cfg.ListenAddr = row.listen;
    cfg.SubmissionListenAddr = row.submission;
    const auto st = CheckListenAddresses(cfg);
    if (std::string(row.want).empty()) {
      EXPECT_TRUE(st.has_value()) << row.listen << " " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << row.listen << " " << row.submission;
      EXPECT_TRUE(st.error().Message().starts_with(row.want)) << st.error().Message();
    }
  }
  Config smtps;
  smtps.ListenAddr = ":25";
  smtps.SMTPSListenAddr = ":70000";
  EXPECT_FALSE(CheckListenAddresses(smtps).has_value());
}

TEST(ReplacedValues, AScanIntervalTheServerWouldReplaceNamesTheValueUsed) {
  const struct {
    const char* interval;
    std::vector<std::string> want;
  } rows[] = {
      {"", {}},
      {"30s", {}},
      {" 1m30s ", {}},
      {"5 minutes",
       {"server.qmgr_scan_interval \"5 minutes\" is not a duration (such as 30s or 5m); 2s is used"}},
      {"0s", {"server.qmgr_scan_interval \"0s\" is not positive; 2s is used"}},
      {"-5s", {"server.qmgr_scan_interval \"-5s\" is not positive; 2s is used"}},
  };
  for (const auto& row : rows) {
    Root root;
    root.Server.QMGRScanInterval = row.interval;
    EXPECT_EQ(ReplacedValues(root), row.want) << row.interval;
  }
}

}  // namespace
}  // namespace postern::config
