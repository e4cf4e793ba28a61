// The flag parser: the spellings it accepts, where parsing
// stops, and which arguments are errors or a request for help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/flags.h"

namespace postern::server {
namespace {

using Outcome = FlagParse::Outcome;

// Feeds argument lists to ParseFlags and compares the outcome, then the flag values or the error
// text, with what each row expects. The program name is not part of a list, so the first element
// is already parsed as a flag. A later flag overrides an earlier one, as in -dev followed by
// -dev=false. The smaller tests check that the remaining booleans follow the same rules and that
// the text from Usage lists the flags in the expected layout.
TEST(Flags, AcceptsEverySpellingOfAFlagAndItsValue) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string config;
    bool dev;
    // Compared for Error rows only, while config and dev are compared for Run rows only. A Help
    // row is checked for its outcome alone.
    std::string error;
  } cases[] = {
      {{}, Outcome::Run, "", false, ""},
      {{"-config", "a.yaml"}, Outcome::Run, "a.yaml", false, ""},
      {{"-config=a.yaml"}, Outcome::Run, "a.yaml", false, ""},
      {{"--config", "a.yaml"}, Outcome::Run, "a.yaml", false, ""},
      {{"--config=a=b.yaml"}, Outcome::Run, "a=b.yaml", false, ""},
      {{"-config="}, Outcome::Run, "", false, ""},
      {{"-config", "-dev"}, Outcome::Run, "-dev", false, ""},  // the next argument is the value
      {{"-config", "a", "-config", "b"}, Outcome::Run, "b", false, ""},
      {{"-dev"}, Outcome::Run, "", true, ""},
      {{"--dev", "-config", "x"}, Outcome::Run, "x", true, ""},
      {{"-dev=true"}, Outcome::Run, "", true, ""},
      {{"-dev=T"}, Outcome::Run, "", true, ""},
      {{"-dev=1"}, Outcome::Run, "", true, ""},
      {{"-dev", "-dev=false"}, Outcome::Run, "", false, ""},
      {{"-dev=0"}, Outcome::Run, "", false, ""},
      {{"-dev=F"}, Outcome::Run, "", false, ""},
      // Parsing stops at the first non-flag, "-" or "--"; the rest is ignored.
      {{"-dev", "serve", "-config", "x"}, Outcome::Run, "", true, ""},
      {{"-dev", "--", "-config", "x"}, Outcome::Run, "", true, ""},
      {{"-", "-dev"}, Outcome::Run, "", false, ""},
      {{"", "-dev"}, Outcome::Run, "", false, ""},
      {{"-dev", "false"}, Outcome::Run, "", true, ""},  // a bare boolean takes no next argument
      // Help.
      {{"-h"}, Outcome::Help, "", false, ""},
      {{"--help"}, Outcome::Help, "", false, ""},
      {{"-dev", "-help"}, Outcome::Help, "", true, ""},
      // Errors.
      {{"-verbose"}, Outcome::Error, "", false, "flag provided but not defined: -verbose"},
      {{"--Config", "x"}, Outcome::Error, "", false, "flag provided but not defined: -Config"},
      {{"-config"}, Outcome::Error, "", false, "flag needs an argument: -config"},
      {{"-dev=yes"}, Outcome::Error, "", false, "invalid boolean value \"yes\" for -dev: parse error"},
      {{"-dev="}, Outcome::Error, "", false, "invalid boolean value \"\" for -dev: parse error"},
      {{"---dev"}, Outcome::Error, "", false, "bad flag syntax: ---dev"},
      {{"-=x"}, Outcome::Error, "", false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // The brackets keep argument boundaries visible in a failure: one empty argument prints as [],
    // an empty list as nothing.
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    const FlagParse got = ParseFlags(c.args);
    EXPECT_EQ(got.outcome, c.outcome) << joined;
    if (c.outcome == Outcome::Error) {
      EXPECT_EQ(got.error, c.error) << joined;
    } else if (c.outcome == Outcome::Run) {
      EXPECT_EQ(got.flags.config, c.config) << joined;
      EXPECT_EQ(got.flags.dev, c.dev) << joined;
    }
  }
}

TEST(Flags, CheckAndVersionAreBooleansLikeDev) {
  const FlagParse check = ParseFlags({"-check", "-config", "a.yaml"});
  // Stops the test here on failure, since the flag values below mean something only after a
  // successful parse.
  ASSERT_EQ(check.outcome, Outcome::Run);
  EXPECT_TRUE(check.flags.check);
  EXPECT_FALSE(check.flags.version);
  EXPECT_EQ(check.flags.config, "a.yaml");
  const FlagParse version = ParseFlags({"--version"});
  EXPECT_TRUE(version.flags.version);
  EXPECT_FALSE(ParseFlags({"-check=false"}).flags.check);
  // The message names the flag with one dash and without its value, the form the -dev rows above
  // expect too.
  EXPECT_EQ(ParseFlags({"-version=on"}).error,
            "invalid boolean value \"on\" for -version: parse error");
}

TEST(Flags, UsageListsTheFlagsWithTheirTexts) {
  const std::string usage = Usage("postern");
  // The newline right after the name shows that a boolean is listed without a value type, whereas
  // -config is followed by the word string.
  EXPECT_NE(usage.find("  -check\n"), std::string::npos);
  EXPECT_NE(usage.find("  -version\n"), std::string::npos);
  EXPECT_NE(usage.find("-config string"), std::string::npos);
  EXPECT_NE(usage.find("path to server.yaml"), std::string::npos);
  // The adjacent literals join into one string, so the whole description must appear unbroken in
  // the usage text.
  EXPECT_NE(usage.find("development mode: alone uses built-in config; with -config merges ./queue, "
                       "./data, loopback :2525"),
            std::string::npos);
}

}  // namespace
}  // namespace postern::server
