// Reading a DKIM key file: its errors name the file, and what is read is
// the key the file holds.
#include <string>

#include <gtest/gtest.h>

#include "dkim/key.h"
#include "engine/dkim_keys.h"
#include "support/tempdir.h"

namespace postern::engine {
namespace {

TEST(ReadDKIMKey, ErrorsNameTheFileAndAKeyReadsBack) {
  auto missing = ReadDKIMKey("/nonexistent/key.pem");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/nonexistent/key.pem"), std::string::npos);

  postern::testing::TempDir dir{"postern-dkim-keys"};
  const std::string garbage = dir.Write("bad.key", "not a key");
  auto bad = ReadDKIMKey(garbage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind(garbage + ": ", 0), 0u) << bad.error().Message();

  auto made = dkim::PrivateKey::Generate(dkim::Algorithm::Ed25519);
  ASSERT_TRUE(made);
  auto read = ReadDKIMKey(dir.Write("good.key", *made->PEM()));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Kind(), dkim::Algorithm::Ed25519);
  EXPECT_EQ(read->DNSRecord(), made->DNSRecord());
}

}  // namespace
}  // namespace postern::engine
