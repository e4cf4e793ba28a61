// The annotated server.yaml.example at the repository root compiles and
// names every key of the schema, so it cannot drift from the code.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "testenv.h"

namespace postern::config {
namespace {

TEST(Example, CompilesAndCoversEverySchemaKey) {
  testing::ScopedEnv env;
  const std::string path = std::string(POSTERN_TESTDATA) + "/../../../server.yaml.example";
  auto loaded = LoadYAML(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_FALSE((*loaded)->CurrentConfig()->CertManager);
  // The optional switches are on, as we recommend them.
  EXPECT_TRUE((*loaded)->CurrentConfig()->SubmissionAuth);
  EXPECT_TRUE((*loaded)->CurrentConfig()->TraceHeaders);
  EXPECT_TRUE((*loaded)->CurrentConfig()->SMTPExtensions);
  EXPECT_TRUE((*loaded)->CurrentConfig()->DeliverAtOnce);
  EXPECT_EQ((*loaded)->CurrentConfig()->MailboxStore, MailboxFormat::Maildir);

  // The schema's keys, taken from what the encoder writes for a document
  // with one entry in each list: "section:" at column 0, keys below it.
  Root full;
  full.Server.MaxQueueLifetime = "set";  // optional keys are written only when set
  full.Server.SubmissionAuth = true;
  full.Server.TraceHeaders = true;
  full.Server.SMTPExtensions = true;
  full.Server.OutboundTLS = "set";
  full.Server.BounceNotices = true;
  full.Server.Metrics = true;
  full.Server.QueueAdmin = true;
  full.Server.DeliverAtOnce = true;
  full.Server.UnifiedLog = true;
  full.Server.MailboxFormat = "set";
  full.Server.IMAPPasswdFile = "set";
  full.Domains.resize(1);
  full.Mailboxes.resize(1);
  full.Mailboxes[0].PasswordHash = "set";
  full.Aliases.resize(1);
  full.RelayHost = RelayHostYAML{"a", "b", true, "c", "d"};
  full.SRS = SRSYAML{"a", "b"};
  full.SpamFilter = SpamFilterYAML{"a", "b", "c", true};
  // Blocks that need files or daemons of their own (relay_host, srs,
  // spam_filter) are shown commented out, "#" in front of every line up to the next blank one:
  // they count as present once uncommented.
  std::ifstream in(path);
  std::string text;
  bool commented = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#relay_host:") || line.starts_with("#srs:") ||
        line.starts_with("#spam_filter:")) {
      commented = true;
    }
    if (line.empty()) commented = false;
    text += (commented ? line.substr(1) : line) + "\n";
  }
  const YAML::Node example = YAML::Load(text);
  std::istringstream encoded(EncodeYAML(full));
  std::string section;
  for (std::string line; std::getline(encoded, line);) {
    const size_t indent = line.find_first_not_of(" -");
    const std::string key = line.substr(indent, line.find(':') - indent);
    if (indent == 0) {
      section = key;
      EXPECT_TRUE(example[section].IsDefined()) << section;
    } else if (example[section].IsSequence()) {
      bool found = false;
      for (const auto& item : example[section]) found = found || item[key].IsDefined();
      EXPECT_TRUE(found) << section << "[]." << key;
    } else {
      EXPECT_TRUE(example[section][key].IsDefined()) << section << "." << key;
    }
  }
}

}  // namespace
}  // namespace postern::config
