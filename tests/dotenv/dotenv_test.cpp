// The .env loader: what each kind of line sets or skips, that the real
// environment always wins, the line-length limit with its exact boundary,
// and the errors for unreadable files and unsettable variables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dotenv/dotenv.h"
#include "support/tempdir.h"

namespace postern::dotenv {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class DotEnv : public ::testing::Test {
 protected:
  void SetUp() override {
  }
  void TearDown() override {
    for (const auto& name : touched_) ::unsetenv(name.c_str());
  }
  std::string write(const std::string& text) {
    const std::string path = dir_ + "/.env";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Names the test may set; all are removed afterwards.
  void track(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      touched_.emplace_back(n);
      ::unsetenv(n);
    }
  }
  postern::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::vector<std::string> touched_;
};

TEST_F(DotEnv, LinesSetOrSkipVariables) {
  track({"DE_PLAIN", "DE_DQ", "DE_SQ", "DE_MIX", "DE_INNER", "DE_EMPTY", "DE_SPACED", "DE_HASH",
         "export DE_EXP", "DE_EXP", "DE_CRLF", "DE_LAST", "DE_EQ", "DE_TWICE", "DE_REAL",
         "DE_REAL_EMPTY", "DE_UNICODE"});
  ::setenv("DE_REAL", "from the environment", 1);
  ::setenv("DE_REAL_EMPTY", "", 1);
  const std::string path = write(
      "# a comment\n"
      "   # an indented comment\n"
      "\n"
      "DE_PLAIN=value\n"
      "DE_DQ=\"double quoted\"\n"
      "DE_SQ='single quoted'\n"
      "DE_MIX=\"'\"mixed'\"\"\n"
      "DE_INNER=it's \"inner\" quotes\n"
      "DE_EMPTY=\n"
      "  DE_SPACED  =   spaced value   \n"
      "DE_HASH=abc # not a comment\n"
      "export DE_EXP=exported\n"
      "=no key\n"
      "no equals sign\n"
      "DE_CRLF=windows\r\n"
      "DE_EQ=a=b=c\n"
      "DE_TWICE=first\n"
      "DE_TWICE=second\n"
      "DE_REAL=from the file\n"
      "DE_REAL_EMPTY=from the file\n"
      "DE_UNICODE=caf\xC3\xA9\n"
      "DE_LAST=no line end");
  ASSERT_TRUE(Load(path).has_value());
  struct Want {
    const char* name;
    std::optional<std::string> value;
  } wants[] = {
      {"DE_PLAIN", "value"},
      {"DE_DQ", "double quoted"},
      {"DE_SQ", "single quoted"},
      {"DE_MIX", "mixed"},
      {"DE_INNER", "it's \"inner\" quotes"},
      {"DE_EMPTY", ""},
      {"DE_SPACED", "spaced value"},
      {"DE_HASH", "abc # not a comment"},
      {"export DE_EXP", "exported"},
      {"DE_EXP", std::nullopt},
      {"DE_CRLF", "windows"},
      {"DE_EQ", "a=b=c"},
      {"DE_TWICE", "first"},  // set by the first line, so the second is "already set"
      {"DE_REAL", "from the environment"},
      {"DE_REAL_EMPTY", ""},
      {"DE_UNICODE", "caf\xC3\xA9"},
      {"DE_LAST", "no line end"},
  };
  for (const auto& w : wants) EXPECT_EQ(env(w.name), w.value) << w.name;
}

TEST_F(DotEnv, MissingFileIsNoError) {
  EXPECT_TRUE(Load(dir_ + "/absent.env").has_value());
}

TEST_F(DotEnv, LineLengthLimitIncludesTheLineEnd) {
  track({"DE_LONG_OK", "DE_BEFORE", "DE_AFTER", "DE_LAST_OK"});
  // 65535 bytes of line plus "\n" is exactly the limit.
  const std::string ok_line = "DE_LONG_OK=" + std::string(65535 - 11, 'x');
  ASSERT_TRUE(Load(write(ok_line + "\n")).has_value());
  EXPECT_EQ(env("DE_LONG_OK")->size(), 65535u - 11);

  ASSERT_TRUE(Load(write("DE_LAST_OK=" + std::string(65535 - 11, 'y'))).has_value());
  EXPECT_EQ(env("DE_LAST_OK")->size(), 65535u - 11);

  const std::string path =
      write("DE_BEFORE=kept\n" + ok_line + "x\nDE_AFTER=never read\n");
  auto st = Load(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), path + ": line 2 is longer than 65536 bytes");
  EXPECT_EQ(env("DE_BEFORE"), "kept");
  EXPECT_EQ(env("DE_AFTER"), std::nullopt);

  // Unterminated last line one byte too long.
  auto last = Load(write(ok_line + "z"));
  ASSERT_FALSE(last.has_value());
}

TEST_F(DotEnv, UnsettableVariablesAndUnreadableFilesFail) {
  track({"DE_OK"});
  const std::string nul_value = write(std::string("DE_OK=1\nDE_NUL=a\0b\n", 20));
  auto st = Load(nul_value);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "setenv \"DE_NUL\": invalid argument");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_TRUE(st.error().Is(std::errc::invalid_argument));
  EXPECT_EQ(env("DE_OK"), "1");
  EXPECT_EQ(env("DE_NUL"), std::nullopt);

  auto key = Load(write(std::string("DE\0K=v\n", 7)));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "setenv \"DE\\x00K\": invalid argument");

  auto dir = Load(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace postern::dotenv
