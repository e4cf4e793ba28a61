#include "base/error.h"

#include <gtest/gtest.h>

namespace postern::base {
namespace {

const Error kSentinel("nil loaded config");

TEST(Error, WrapKeepsCauseAndIdentity) {
  const Error wrapped = Error::Wrap("read config: ", Error::Wrap("outer: ", kSentinel));
  EXPECT_EQ(wrapped.Message(), "read config: outer: nil loaded config");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(Error("nil loaded config").Is(kSentinel)) << "same text is not the same error";
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "outer: nil loaded config");
}

TEST(Error, DetailFollowsTheSentinelWhichStaysRecognisable) {
  const Error detailed = Error::Wrap("api: ", Error::WithDetail(kSentinel, "example.org"));
  EXPECT_EQ(detailed.Message(), "api: nil loaded config: example.org");
  EXPECT_TRUE(detailed.Is(kSentinel));
}

TEST(Error, SystemErrorsAreRecognisedThroughWrapping) {
  const Error err = Error::Wrap("open temp: ", Error::FromErrno("open", "/x/y", ENOENT));
  EXPECT_EQ(err.Message(), "open temp: open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(IsNotExist(Error("no such file or directory")));
}

}  // namespace
}  // namespace postern::base
