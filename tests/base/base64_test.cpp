// Base64 both ways, and OpenSSL's error text. Decoding is where the faults
// hide: OpenSSL's block decoder alone would take white space at the ends,
// "=" anywhere and stray bits, and counts padding as bytes.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/sslerror.h"

namespace postern::base {
namespace {

using namespace std::string_literals;

TEST(Base64, RoundTripsTheRFCVectorsInBothAlphabets) {
  const struct {
    std::string bytes, standard, url;
  } rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\0a\0b"s, "AGEAYg==", "AGEAYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.standard);
    EXPECT_EQ(EncodeBase64(row.bytes), row.standard);
    EXPECT_EQ(EncodeBase64URL(row.bytes), row.url);
    EXPECT_EQ(DecodeBase64(row.standard), row.bytes);
    EXPECT_EQ(DecodeBase64URL(row.url), row.bytes);
    EXPECT_EQ(DecodeBase64URL(row.url + std::string((4 - row.url.size() % 4) % 4, '=')),
              row.bytes);
  }
}

TEST(Base64, DecodingRefusesWhatCouldBeReadTwoWays) {
  const struct {
    const char* text;
    std::optional<std::string> standard, url;
  } rows[] = {
      {"YQ", std::nullopt, "a"},          // padding is the standard form's only
      {"Y", std::nullopt, std::nullopt},  // no whole byte
      {"YR==", std::nullopt, std::nullopt},  // stray bits after the last byte
      {"YWK=", std::nullopt, std::nullopt},
      {" YQ==", std::nullopt, std::nullopt},  // white space, even at the ends
      {"YQ==\n", std::nullopt, std::nullopt},
      {"Y Q=", std::nullopt, std::nullopt},
      {"YQ==YQ==", std::nullopt, std::nullopt},  // padding in the middle
      {"Y=Q=", std::nullopt, std::nullopt},
      {"Y===", std::nullopt, std::nullopt},
      {"====", std::nullopt, ""},
      {"=", std::nullopt, ""},
      {"YW*j", std::nullopt, std::nullopt},
      {"-_8=", std::nullopt, "\xfb\xff"},  // each alphabet in its own form only
      {"+/8=", "\xfb\xff", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(DecodeBase64(row.text), row.standard);
    EXPECT_EQ(DecodeBase64URL(row.text), row.url);
  }
}

TEST(Base64, LongInputsCrossTheCodersBlocks) {
  std::string bytes(3 * (1 << 20) + 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string text = EncodeBase64(bytes);
  ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find('='), text.size() - 1);
  EXPECT_EQ(DecodeBase64(text), bytes);
}

TEST(SSLErrorText, NamesTheFirstOrLastQueuedErrorAndEmptiesTheQueue) {
  EXPECT_EQ(SSLErrorText(), "");
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
  EXPECT_NE(SSLErrorText(SSLQueued::First).find("bad decrypt"), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
  EXPECT_NE(SSLErrorText().find("unsupported cipher"), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace postern::base
