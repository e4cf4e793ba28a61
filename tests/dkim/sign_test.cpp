// What a signature names and how it is written, the keyring of a
// configuration, the author's domain read at intake, and the keys.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dkim/canon.h"
#include "dkim/key.h"
#include "dkim/sign.h"
#include "dkim/signer.h"
#include "verify.h"

namespace postern::dkim {
namespace {

using testing::ReadTags;
using testing::ReadTestFile;
using testing::Verify;

std::vector<std::string> namesOf(const std::string& headerBlock) {
  const std::string message = headerBlock + "\r\n";  // outlives the views into it
  auto msg = SplitMessage(message);
  EXPECT_TRUE(msg) << msg.error().Message();
  return SignedFieldNames(msg->Headers);
}

TEST(SignedFieldNames, StandardSetPresentAndFromOnceMore) {
  using V = std::vector<std::string>;
  EXPECT_EQ(namesOf("From: a@b.test\r\n"), (V{"From", "From"}));
  EXPECT_EQ(namesOf("Received: x\r\nsubject: s\r\nto: t@x\r\nFROM: a@b.test\r\nX-Other: y\r\n"),
            (V{"From", "From", "To", "Subject"}));
  EXPECT_EQ(namesOf("To: a\r\nTo: b\r\nFrom: c\r\nMessage-ID: <m>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n"
                    "Reply-To: r\r\nIn-Reply-To: <i>\r\nReferences: <i>\r\nCc: c\r\nDate: d\r\n"),
            (V{"From", "From", "To", "To", "Cc", "Date", "Message-ID", "Reply-To", "In-Reply-To",
               "References", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_EQ(namesOf("Subject: no author\r\n"), (V{"From", "Subject"}));
}

const std::string kMessage =
    "From: Alice <alice@example.org>\r\nTo: bob@far.test\r\nSubject: hi\r\n"
    "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nMessage-ID: <1@example.org>\r\n\r\nHello.\r\n";

TEST(Sign, OneFieldPerKeyWithTheAgreedTags) {
  auto rsa = PrivateKey::FromPEM(ReadTestFile("rsa.key"));
  auto ed = PrivateKey::FromPEM(ReadTestFile("ed25519.key"));
  ASSERT_TRUE(rsa && ed);
  auto fields = Sign(kMessage, "example.org", {{"r1", *rsa}, {"e1", *ed}}, 1700000000);
  ASSERT_TRUE(fields) << fields.error().Message();
  const std::string signedMsg = *fields + kMessage;
  auto msg = SplitMessage(signedMsg);
  ASSERT_TRUE(msg);
  for (size_t i = 0; i < 2; ++i) {
    const auto tags = ReadTags(msg->Headers[i].Text).values;
    EXPECT_EQ(tags.at("v"), "1");
    EXPECT_EQ(tags.at("a"), i == 0 ? "rsa-sha256" : "ed25519-sha256");
    EXPECT_EQ(tags.at("c"), "relaxed/relaxed");
    EXPECT_EQ(tags.at("d"), "example.org");
    EXPECT_EQ(tags.at("s"), i == 0 ? "r1" : "e1");
    EXPECT_EQ(tags.at("t"), "1700000000");
    EXPECT_EQ(tags.at("h"), "From:From:To:Subject:Date:Message-ID");
    EXPECT_EQ(tags.count("l"), 0u);
  }
  // Every line of the fields stays short, and the text is all ASCII.
  size_t start = 0;
  while (start < fields->size()) {
    const size_t end = fields->find("\r\n", start);
    EXPECT_LE(end - start, 78u) << fields->substr(start, end - start);
    start = end + 2;
  }
  const auto records = testing::ReadRecords("vectors.dns");
  EXPECT_EQ(Verify(signedMsg, 0, records.at("rsa._domainkey.vectors.test.")), "");
  EXPECT_EQ(Verify(signedMsg, 1, records.at("ed._domainkey.vectors.test.")), "");
  // An added From: field breaks it: that is what the extra name is for.
  EXPECT_NE(Verify(signedMsg.substr(0, fields->size()) + "From: mallory@evil.test\r\n" + kMessage,
                   0, records.at("rsa._domainkey.vectors.test.")),
            "");
}

TEST(Sign, AStreamedBodyGivesTheWholeMessagesSignatureWhereverItIsCut) {
  auto ed = PrivateKey::FromPEM(ReadTestFile("ed25519.key"));
  ASSERT_TRUE(ed);
  const std::string message = kMessage + "two  blanks \r\n\r\n\tx\ry \r\n\r\n\r\n";
  const std::vector<SigningKey> keys = {{"e1", *ed}};
  const auto whole = Sign(message, "example.org", keys, 1700000000);
  ASSERT_TRUE(whole);
  const std::size_t headerEnd = message.find("\r\n\r\n") + 4;
  for (std::size_t head = headerEnd; head <= message.size(); ++head) {
    for (std::size_t piece : {1, 2, 5, 64}) {
      const BodyReader read = [&](uint64_t from, const RelaxedBodyCanon::Sink& sink) {
        for (std::size_t at = from; at < message.size(); at += piece) {
          sink(std::string_view(message).substr(at, piece));
        }
        return base::Status{};
      };
      auto got = SignStreamed(std::string_view(message).substr(0, head), message.size(), read,
                              "example.org", keys, 1700000000);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(*got, *whole) << "head " << head << " piece " << piece;
    }
  }
  // A header block that does not end within the head is not signed blind.
  const BodyReader none = [](uint64_t, const RelaxedBodyCanon::Sink&) { return base::Status{}; };
  auto cut = SignStreamed(std::string_view(message).substr(0, 40), message.size(), none,
                          "example.org", keys, 1700000000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "dkim: header block longer than 40 bytes");
}

TEST(Sign, UnparsableHeaderBlockIsAnError) {
  auto ed = PrivateKey::FromPEM(ReadTestFile("ed25519.key"));
  ASSERT_TRUE(ed);
  auto fields = Sign("no header block at all\r\n\r\nbody\r\n", "example.org", {{"s", *ed}}, 1);
  ASSERT_FALSE(fields);
  EXPECT_TRUE(fields.error().Is(ErrUnparsable));
}

TEST(Signer, SignsForItsDomainsOnly) {
  auto ed = PrivateKey::FromPEM(ReadTestFile("ed25519.key"));
  ASSERT_TRUE(ed);
  Signer signer({{"example.org", {{"s1", *ed}}}});
  auto good = signer.Sign("Example.ORG", kMessage, 1700000000);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->Selectors, "s1");
  EXPECT_TRUE(good->Fields.starts_with("DKIM-Signature: v=1; a=ed25519-sha256;"));
  EXPECT_FALSE(signer.Sign("other.test", kMessage, 1700000000));
}

TEST(AuthorDomain, OneMailboxInOneFromField) {
  struct Case {
    std::string headers;
    std::string want;  // empty: refused
  } cases[] = {
      {"From: alice@Example.ORG", "example.org"},
      {"From: \"Alice, A.\" <alice@example.org>", "example.org"},
      {"From: Alice (the boss) <alice@sub.example.org> (comment)", "sub.example.org"},
      {"From: =?UTF-8?Q?J=C3=B6rg?= <joerg@example.org>", "example.org"},
      {"From: Alice\r\n <alice@example.org>", "example.org"},
      {"To: bob@example.org", ""},
      {"From: a@example.org\r\nFrom: b@example.org", ""},
      {"From: a@example.org, b@example.org", ""},
      {"From: undisclosed", ""},
      {"From: a@[192.0.2.1]", ""},
      {"From: a@example.org\r\nbroken line", ""},
  };
  for (const auto& c : cases) {
    auto got = AuthorDomain(c.headers + "\r\n\r\nbody\r\n");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.headers << " gave " << *got;
      EXPECT_TRUE(got.error().Is(ErrUnparsable)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.headers << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PrivateKey, MadeWrittenReadAndPublished) {
  for (const Algorithm a : {Algorithm::RSA, Algorithm::Ed25519}) {
    auto key = PrivateKey::Generate(a);
    ASSERT_TRUE(key) << key.error().Message();
    auto pem = key->PEM();
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----"));
    auto again = PrivateKey::FromPEM(*pem);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Kind(), a);
    EXPECT_EQ(again->PublicKey(), key->PublicKey());
    const std::string record = key->DNSRecord();
    EXPECT_TRUE(record.starts_with(a == Algorithm::RSA ? "v=DKIM1; k=rsa; p=MIIB"
                                                       : "v=DKIM1; k=ed25519; p="))
        << record;
    // Ed25519's public key is 32 bytes; RSA 2048's record needs two strings.
    if (a == Algorithm::Ed25519) {
      EXPECT_EQ(key->PublicKey().size(), 44u);
    } else {
      EXPECT_EQ(SplitTXT(record).size(), 2u);
    }
  }
}

TEST(PrivateKey, RefusesWhatCannotSign) {
  // A 512-bit RSA key is too short for any verifier.
  auto tooShort = PrivateKey::FromPEM(ReadTestFile("short-rsa.key"));
  ASSERT_FALSE(tooShort);
  EXPECT_NE(tooShort.error().Message().find("512 bits is too short"), std::string::npos);
  for (const char* pem : {"not a key", ""}) {
    EXPECT_FALSE(PrivateKey::FromPEM(pem)) << pem;
  }
}

TEST(TXT, SplitInto255ByteStrings) {
  EXPECT_EQ(SplitTXT("short"), std::vector<std::string>{"short"});
  const std::string long600(600, 'x');
  const auto parts = SplitTXT(long600);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 255u);
  EXPECT_EQ(parts[2].size(), 90u);
  EXPECT_EQ(TXTZoneText("v=DKIM1; k=ed25519; p=abc"), "v=DKIM1; k=ed25519; p=abc");
  EXPECT_EQ(TXTZoneText(std::string(300, 'y')),
            "\"" + std::string(255, 'y') + "\" \"" + std::string(45, 'y') + "\"");
}

}  // namespace
}  // namespace postern::dkim
