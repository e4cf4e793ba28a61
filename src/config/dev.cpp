// Development mode: the built-in configuration for -dev, the overlay that
// -dev puts on a loaded file, the dev_mode block of a document and demo
// seeding. The overlay never touches the file on disk; the block and the
// seeding change the document they are given. Errors are values.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/internal.h"

namespace postern::config {

namespace {

void addDemoDomain(Root& root, std::set<std::string>& known, std::string_view name) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  if (n.empty() || !known.insert(n).second) return;
  root.Domains.push_back(DomainYAML{n, true});
}

void addDemoMailbox(Root& root, std::string_view address) {
  const std::string a = base::ToLower(base::TrimSpace(address));
  if (a.empty()) return;
  for (const auto& mb : root.Mailboxes) {
    if (base::ToLower(base::TrimSpace(mb.Address)) == a) return;
  }
  MailboxYAML mb;
  mb.Address = a;
  mb.LocalInbox = true;
  mb.KeepLocalCopy = true;
  root.Mailboxes.push_back(std::move(mb));
}

}  // namespace

void seedDemoMail(Root& root) {
  std::set<std::string> known;
  for (const auto& d : root.Domains) known.insert(base::ToLower(base::TrimSpace(d.Name)));
  addDemoDomain(root, known, kDemoDomain);
  addDemoMailbox(root, "demo@" + std::string(kDemoDomain));
  // Copied first: adding domains must not disturb the list being walked.
  const std::vector<std::string> extra = root.DevMode.DemoDomains;
  for (const auto& name : extra) {
    addDemoDomain(root, known, name);
    addDemoMailbox(root, "demo@" + base::ToLower(base::TrimSpace(name)));
  }
}

void applyDevBlock(Root& root) {
  if (root.DevMode.SeedDemoData) seedDemoMail(root);
  if (!root.DevMode.Enabled) return;
  root.Server.DevMode = true;
  if (const auto listen = base::TrimSpace(root.DevMode.SmtpListen); !listen.empty()) {
    root.Server.Listen = std::string(listen);
  }
}

std::string devCLIListen(std::string_view current) {
  const std::string compared = base::ToLower(base::TrimSpace(current));
  if (compared.empty() || compared == ":25" || compared == "[::]:25" || compared == "0.0.0.0:25") {
    return "127.0.0.1:2525";
  }
  return std::string(base::TrimSpace(current));
}

base::Result<std::shared_ptr<Loaded>> DevDefaults() {
  Root root;
  root.Server.Hostname = "localhost";
  root.Server.Listen = ":2525";
  root.Server.QueuePath = "./queue";
  root.Server.DataPath = "./data";
  root.Server.MaxMessageSize = 1048576;
  root.Server.Concurrency = 2;
  root.Server.QMGRScanInterval = "2s";
  root.Server.RelayAllowed = false;
  root.Server.DevMode = true;
  root.TLS.Enabled = false;
  root.DevMode.AllowRealOutbound = false;
  root.Domains.push_back(DomainYAML{"localhost", true});
  root.Domains.push_back(DomainYAML{std::string(kDevSecondDomain), true});
  MailboxYAML postmaster;
  postmaster.Address = "postmaster@localhost";
  postmaster.LocalInbox = true;
  postmaster.KeepLocalCopy = true;
  root.Mailboxes.push_back(std::move(postmaster));

  auto cfg = compileRoot(root);
  if (!cfg) return std::unexpected(cfg.error());
  return std::make_shared<Loaded>("", std::make_shared<const Root>(std::move(root)),
                                  std::make_shared<const Config>(std::move(*cfg)));
}

base::Status ApplyDevWithConfig(Loaded& ld) {
  auto current = ld.CurrentRoot();
  if (!current) return base::Fail(ErrNilDocument);
  // The overlay goes on a copy; on failure the record keeps both its
  // document and its compiled configuration.
  auto next = std::make_shared<Root>(*current);
  next->Server.DevMode = true;
  next->Server.QueuePath = "./queue";
  next->Server.DataPath = "./data";
  next->Server.Listen = devCLIListen(next->Server.Listen);
  next->Server.SubmissionListen.clear();
  auto cfg = compileRoot(*next);
  if (!cfg) return std::unexpected(cfg.error());
  ld.Set(std::move(next), std::make_shared<const Config>(std::move(*cfg)));
  return {};
}

}  // namespace postern::config
