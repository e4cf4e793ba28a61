// A mailbox's quota is set in the file alone: an edit from the console or
// the API, whose forms do not carry it, keeps it.
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "control/service.h"
#include "fixture.h"

namespace postern::control {
namespace {

using testing::ControlTest;

TEST_F(ControlTest, AMailboxEditKeepsTheQuotaItDoesNotMention) {
  std::string yaml = initialYAML();
  yaml.insert(yaml.find("  - address: bob@example.org"), "    quota: 2G\n");
  path_ = dir_.Write("server.yaml", yaml);
  auto ld = config::LoadYAML(path_);
  ASSERT_TRUE(ld.has_value()) << ld.error().Message();
  loaded_ = *ld;
  svc_ = New(loaded_, nullptr, nullptr, pool_);

  config::MailboxYAML edit;
  edit.Address = "alice@example.org";
  edit.ForwardTo = {"alice@elsewhere.example"};
  ASSERT_TRUE(svc_->UpdateMailbox("alice@example.org", edit).has_value());
  const auto root = loaded_->CurrentRoot();
  EXPECT_EQ(root->Mailboxes.at(0).Quota, "2G");
  EXPECT_EQ(root->Mailboxes.at(0).ForwardTo, edit.ForwardTo);
  EXPECT_NE(fileText().find("    quota: \"2G\"\n"), std::string::npos) << fileText();
}

}  // namespace
}  // namespace postern::control
