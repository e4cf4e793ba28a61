// Signatures against known-good vectors: RFC 8463's Appendix A example
// (both its signatures reproduced byte for byte, since RSA PKCS#1 v1.5 and
// Ed25519 are deterministic) and messages that Debian's python3-dkim signed
// (folded fields, trailing empty lines, 8-bit text, a body without a final
// line end, no body), checked with our canonicalisation; and our own
// signatures of the same messages checked independently.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dkim/canon.h"
#include "dkim/key.h"
#include "dkim/sign.h"
#include "support/tempdir.h"
#include "verify.h"

namespace postern::dkim {
namespace {

using testing::ReadRecords;
using testing::ReadTags;
using testing::ReadTestFile;
using testing::Verify;

PrivateKey testKey(const std::string& file) {
  auto key = PrivateKey::FromPEM(ReadTestFile(file));
  EXPECT_TRUE(key) << file << ": " << key.error().Message();
  return *key;
}

TEST(RFC8463, BodyHashAndBothSignaturesReproduced) {
  const std::string signedMsg = ReadTestFile("rfc8463.signed.eml");
  auto msg = SplitMessage(signedMsg);
  ASSERT_TRUE(msg);
  EXPECT_EQ(BodyHash(msg->Body), "2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=");
  const struct {
    size_t index;
    const char* key;
  } sigs[] = {{0, "rfc8463-ed25519.key"}, {1, "rfc8463-rsa.key"}};
  for (const auto& s : sigs) {
    const testing::Tags tags = ReadTags(msg->Headers[s.index].Text);
    const PrivateKey key = testKey(s.key);
    auto sig = key.Sign(HeaderData(msg->Headers, tags.names, tags.withoutB));
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(Base64(*sig), tags.values.at("b")) << s.key;
  }
  const auto records = ReadRecords("rfc8463.dns");
  EXPECT_EQ(testKey("rfc8463-ed25519.key").PublicKey(),
            records.at("brisbane._domainkey.football.example.com."));
  EXPECT_EQ(Verify(signedMsg, 1, records.at("test._domainkey.football.example.com.")), "");
}

const char* const kVectors[] = {"folded",      "trailing", "8bit",  "nofinalcrlf",
                                "nobody",      "barecr",   "barelf"};

TEST(PythonDKIMVectors, VerifyWithOurCanonicalisation) {
  const auto records = ReadRecords("vectors.dns");
  for (const std::string name : kVectors) {
    for (const std::string sel : {"rsa", "ed"}) {
      const std::string file = name + "." + sel + ".eml";
      EXPECT_EQ(Verify(ReadTestFile(file), 0, records.at(sel + "._domainkey.vectors.test.")), "")
          << file;
    }
  }
  // A changed byte anywhere signed is noticed.
  std::string tampered = ReadTestFile("folded.ed.eml");
  tampered.replace(tampered.find("carol"), 5, "karol");
  EXPECT_NE(Verify(tampered, 0, records.at("ed._domainkey.vectors.test.")), "");
}

TEST(PythonDKIMVectors, OurSignaturesOfTheSameMessagesVerify) {
  const auto records = ReadRecords("vectors.dns");
  const std::vector<SigningKey> keys = {{"rsa", testKey("rsa.key")}, {"ed", testKey("ed25519.key")}};
  for (const std::string name : kVectors) {
    std::string message = ReadTestFile(name + ".rsa.eml");
    // Drop python's signature: the message as it was handed over.
    auto split = SplitMessage(message);
    ASSERT_TRUE(split);
    const std::string original = message.substr(
        split->Headers[1].Text.data() - message.data());
    auto fields = Sign(original, "vectors.test", keys, 1700000000);
    ASSERT_TRUE(fields) << name << ": " << fields.error().Message();
    const std::string signedMsg = *fields + original;
    EXPECT_EQ(Verify(signedMsg, 0, records.at("rsa._domainkey.vectors.test.")), "") << name;
    EXPECT_EQ(Verify(signedMsg, 1, records.at("ed._domainkey.vectors.test.")), "") << name;
    // The same body hash as python3-dkim's.
    auto ours = SplitMessage(signedMsg);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ReadTags(ours->Headers[0].Text).values.at("bh"),
              ReadTags(split->Headers[0].Text).values.at("bh"))
        << name;
  }
}

// python3-dkim itself, when the machine has it, verifies what we sign for
// the messages whose line ends are odd (a bare CR or LF in a field and in
// the body): the check above uses our own canonicalisation and cannot see
// a fault there.
TEST(PythonDKIMVectors, PythonVerifiesOurSignaturesOfOddLineEnds) {
  if (std::system("/usr/bin/python3 -c 'import dkim' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dkim is not installed";
  }
  const std::vector<SigningKey> keys = {{"rsa", testKey("rsa.key")}, {"ed", testKey("ed25519.key")}};
  postern::testing::TempDir dir;
  for (const std::string name : {"barecr", "barelf"}) {
    std::string message = ReadTestFile(name + ".rsa.eml");
    auto split = SplitMessage(message);
    ASSERT_TRUE(split);
    const std::string original = message.substr(split->Headers[1].Text.data() - message.data());
    auto fields = Sign(original, "vectors.test", keys, 1700000000);
    ASSERT_TRUE(fields) << name << ": " << fields.error().Message();
    // Both signatures, one after the other on top: python3-dkim checks the
    // index it is given.
    const std::string file = dir.Write(name + ".eml", *fields + original);
    for (int index : {0, 1}) {
      const std::string cmd =
          "/usr/bin/python3 -c '\n"
          "import dkim, sys\n"
          "recs = dict(l.rstrip(b\"\\n\").split(b\" \", 1) for l in open(sys.argv[1], \"rb\"))\n"
          "msg = open(sys.argv[2], \"rb\").read()\n"
          "d = dkim.DKIM(msg)\n"
          "dns = lambda n, timeout=5: recs.get(n)\n"
          "sys.exit(0 if d.verify(idx=int(sys.argv[3]), dnsfunc=dns) else 1)\n"
          "' " +
          std::string(POSTERN_TESTDATA) + "/vectors.dns " + file + " " + std::to_string(index);
      EXPECT_EQ(std::system(cmd.c_str()), 0) << name << " signature " << index;
    }
  }
}

}  // namespace
}  // namespace postern::dkim
