// Session and CSRF tokens: shape, alphabet and independence of draws.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "auth/token.h"

namespace postern::auth {
namespace {

TEST(NewToken, IsThirtyTwoLowerHexCharactersAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto token = NewToken();
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    ASSERT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    EXPECT_TRUE(seen.insert(*token).second) << "repeated token " << *token;
  }
}

TEST(NewToken, UsesEveryHexDigitOverManyDraws) {
  // A nibble stuck at one value (a broken hex table or shift) shows here.
  std::set<char> high, low;
  for (int i = 0; i < 100; ++i) {
    auto token = NewToken();
    ASSERT_TRUE(token.has_value());
    for (size_t j = 0; j < token->size(); j += 2) {
      high.insert((*token)[j]);
      low.insert((*token)[j + 1]);
    }
  }
  EXPECT_EQ(high.size(), 16u);
  EXPECT_EQ(low.size(), 16u);
}

}  // namespace
}  // namespace postern::auth
