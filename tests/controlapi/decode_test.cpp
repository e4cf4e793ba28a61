// What the API reads from a request: the name in the path and the two JSON
// bodies, including bodies that are empty, malformed, of the wrong shape or
// followed by trailing text.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controlapi/internal.h"

namespace postern::controlapi {
namespace {

// Compared exactly, so the rows fix both what is cut and what stays: "/v1/domains///x.test//"
// loses every slash at either end and gives "x.test", while "a/b" keeps its inner slash and letter
// case is left as written. A path with nothing after the prefix gives the empty string, not an
// error.
TEST(PathRemainder, OuterSlashesAndBlanksGoInnerOnesStay) {
  const struct {
    const char* path;
    const char* want;
  } rows[] = {
      {"/v1/domains/example.org", "example.org"},
      {"/v1/domains/Example.ORG/", "Example.ORG"},
      {"/v1/domains/", ""},
      {"/v1/domains///x.test//", "x.test"},
      {"/v1/domains/ spaced.test ", "spaced.test"},
      {"/v1/domains/a/b", "a/b"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pathRemainder(row.path, "/v1/domains/"), row.want) << row.path;
  }
}

// An empty body, blanks, null and {} all decode successfully with LocalDelivery unset, which is a
// different result from false. When a member is repeated the last one counts, so false followed by
// null ends up unset. Text after the first complete value is not looked at, but an object cut off
// before its brace is an error.
TEST(DecodeDomainRequest, ABlankBodyLeavesLocalDeliveryAbsentAndBadBodiesAreRefused) {
  const struct {
    const char* body;
    // Optional, so that a row can tell an absent member from an explicit false; the error rows
    // never read it.
    std::optional<bool> want;
    const char* error;  // start of the error text, or null
  } rows[] = {
      {"", std::nullopt, nullptr},
      {" \r\n", std::nullopt, nullptr},
      {"null", std::nullopt, nullptr},
      {"{}", std::nullopt, nullptr},
      {"{\"localDelivery\":false}", false, nullptr},
      {"{\"LOCALDELIVERY\": true}", true, nullptr},
      {"{\"localdelivery\":false} trailing garbage", false, nullptr},
      {"{\"localDelivery\":false,\"localDelivery\":null}", std::nullopt, nullptr},
      {"{\"localDelivery\":false,\"other\":[1,2]}", false, nullptr},
      {"not json", std::nullopt, "invalid JSON body: "},
      {"{localDelivery: false}", std::nullopt, "invalid JSON body: "},
      {"{\"localDelivery\":false", std::nullopt, "invalid JSON body: "},
      {"{\"localDelivery\":\"false\"}", std::nullopt,
       "invalid JSON body: localDelivery must be a boolean, not string"},
      {"[false]", std::nullopt, "invalid JSON body: expected an object, not array"},
  };
  for (const auto& row : rows) {
    const auto req = decodeDomainRequest(row.body);
    if (row.error == nullptr) {
      // ASSERT leaves the test on failure, so the dereference below cannot run on an error result.
      // The streamed req.error() is evaluated only when the check has failed, which is when there
      // is an error to read.
      ASSERT_TRUE(req.has_value()) << row.body << ": " << req.error().Message();
      EXPECT_EQ(req->LocalDelivery, row.want) << row.body;
    } else {
      ASSERT_FALSE(req.has_value()) << row.body;
      EXPECT_TRUE(req.error().Message().starts_with(row.error)) << req.error().Message();
    }
  }
}

TEST(DecodeMailboxRequest, ReadsMembersInAnyCaseAndIgnoresTheRest) {
  auto req = decodeMailboxRequest(
      "{\"DeliveryMode\":\"forward\",\"FORWARDTO\":[\"a@x.test\",\"B@y.test\"],"
      "\"keeplocalcopy\":true,\"unknown\":{\"deep\":[1]},\"localInbox\":null,"
      "\"password\":null} {ignored");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->DeliveryMode, "forward");
  EXPECT_EQ(req->ForwardTo, (std::vector<std::string>{"a@x.test", "B@y.test"}));
  EXPECT_TRUE(req->KeepLocalCopy);
  // A null for a plain boolean leaves it false instead of being refused as a wrong type.
  EXPECT_FALSE(req->LocalInbox);
  // Null gives no password at all, which must stay distinct from "": in the Handlers tests an
  // empty string removes the stored hash.
  EXPECT_FALSE(req->Password.has_value());

  // The word null counts as an object without members, although a blank body is refused by the
  // same function.
  auto nothing = decodeMailboxRequest("null");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->ForwardTo.empty());
}

TEST(DecodeMailboxRequest, UnreadableBodiesAreErrorsWithATextForTheClient) {
  const struct {
    const char* body;
    const char* want;  // start of the error text
  } rows[] = {
      {"", "invalid JSON body: empty body"},
      {"  \n", "invalid JSON body: empty body"},
      {"{\"localInbox\":", "invalid JSON body: "},
      {"{'localInbox': true}", "invalid JSON body: "},
      {"[true]", "invalid JSON body: expected an object, not array"},
      {"42", "invalid JSON body: expected an object, not number"},
      {"{\"localInbox\":\"yes\"}", "invalid JSON body: localInbox must be a boolean, not string"},
      {"{\"forwardTo\":\"a@x.test\"}", "invalid JSON body: forwardTo must be an array of strings"},
      {"{\"forwardTo\":[\"a@x.test\",7]}", "invalid JSON body: forwardTo must be an array of strings"},
      {"{\"deliveryMode\":1}", "invalid JSON body: deliveryMode must be a string, not number"},
      {"{\"password\":7}", "invalid JSON body: password must be a string, not number"},
  };
  for (const auto& row : rows) {
    auto req = decodeMailboxRequest(row.body);
    ASSERT_FALSE(req.has_value()) << row.body;
    EXPECT_TRUE(req.error().Message().starts_with(row.want)) << req.error().Message();
  }
}

}  // namespace
}  // namespace postern::controlapi
