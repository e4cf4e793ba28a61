// The whole YAML document in both directions: ParseYAML and EncodeYAML walk
// the sections in file order, one line per section each way, over the key
// tables of yaml_keys.h (so a key cannot be read but not saved); a new block
// adds one line to each walk. Checks, reading and writing live beside this
// file. yaml-cpp exceptions never leave this file.
#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/destinations_keys.h"
#include "config/limits_keys.h"
#include "config/yaml_internal.h"
#include "config/yaml_keys.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"

namespace postern::config {

using namespace yamlio;

namespace {

// Every section is read even after one failed, so that the unknown keys of
// the whole document are listed with the first failure: a misspelt key is
// often the very reason another one is missing.
base::Status decodeRoot(const YAML::Node& doc, Root& root, std::vector<UnknownKey>* unknown) {
  Decoder d(doc);
  const auto none = [](const YAML::Node&, auto&) { return base::Status{}; };
  base::Status first;
  const auto keep = [&first](base::Status st) {
    if (first && !st) first = std::move(st);
  };
  keep(decodeSection(d, doc, "server", kServer, root.Server));
  keep(decodeSection(d, doc, "tls", kTLS, root.TLS));
  keep(decodeSection(d, doc, "dev_mode", kDevMode, root.DevMode));
  keep(decodeSection(d, doc, "admin", kAdmin, root.Admin));
  keep(decodeBlock(d, doc, "relay_host", kRelayHost, root.RelayHost));
  keep(decodeBlock(d, doc, "srs", kSRS, root.SRS));
  keep(decodeBlock(d, doc, "spam_filter", kSpamFilter, root.SpamFilter));
  keep(decodeCatcherKeys(doc, root.Catcher, [&](const char* key) { return d.Has(doc, key, ""); }));
  keep(decodeList(d, doc, "domains", kDomain, root.Domains,
                  [&](const YAML::Node& node, DomainYAML& domain) {
                    const std::string at = "domains[" + std::to_string(root.Domains.size()) + "].";
                    return decodeDKIM(d, node, at, domain.DKIM);
                  }));
  keep(decodeList(d, doc, "mailboxes", kMailbox, root.Mailboxes, none));
  keep(decodeList(d, doc, "aliases", kAlias, root.Aliases, none));
  keep(decodeDestinations(d.Raw(doc, "destinations"), root.Destinations, d.Extra()));
  if (unknown != nullptr) *unknown = d.Unknown();
  keep(decodeLimitsKeys(doc, root, unknown));
  return first;
}

}  // namespace

base::Result<Root> ParseYAML(std::string_view text, std::vector<UnknownKey>* unknown) {
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    Root root;
    if (!doc.IsDefined() || doc.IsNull()) return root;
    if (!doc.IsMap()) {
      return base::Fail(lineOf(doc) + "the document must be a mapping, found " +
                        std::string(kindName(doc)));
    }
    size_t visits = 0;
    if (auto st = checkDuplicateKeys(doc, 0, visits); !st) return std::unexpected(st.error());
    if (auto st = decodeRoot(doc, root, unknown); !st) return std::unexpected(st.error());
    return root;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail(e.msg);
    return base::Fail("line " + std::to_string(e.mark.line + 1) + ", column " +
                      std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

std::string EncodeYAML(const Root& root, int indent) {
  if (indent < 1) indent = 2;
  const int item = indent + 2;
  Encoder e(indent);
  e.Key(0, "server");
  encodeFields(e, indent, kServer, root.Server);
  e.Key(0, "tls");
  encodeFields(e, indent, kTLS, root.TLS);
  e.Key(0, "dev_mode");
  encodeFields(e, indent, kDevMode, root.DevMode);
  e.Key(0, "admin");
  encodeFields(e, indent, kAdmin, root.Admin);
  // Optional blocks: a file without them saves as it was.
  if (root.RelayHost) {
    e.Key(0, "relay_host");
    encodeFields(e, indent, kRelayHost, *root.RelayHost);
  }
  if (root.SRS) {
    e.Key(0, "srs");
    encodeFields(e, indent, kSRS, *root.SRS);
  }
  if (root.SpamFilter) {
    e.Key(0, "spam_filter");
    encodeFields(e, indent, kSpamFilter, *root.SpamFilter);
  }
  e.Lines(encodeLimitsBlock(root, indent));
  encodeList(e, "domains", indent, kDomain, root.Domains, [&](const DomainYAML& dom) {
    if (dom.DKIM.empty()) return;
    // One key reads best as a mapping; a list only when there are more.
    e.Key(item, "dkim");
    const bool list = dom.DKIM.size() > 1;
    for (const auto& key : dom.DKIM) {
      if (list) e.ItemStart(item + indent);
      encodeFields(e, list ? item + indent + 2 : item + indent, kDKIMKey, key);
    }
  });
  const auto none = [](const auto&) {};
  encodeList(e, "mailboxes", indent, kMailbox, root.Mailboxes,
             [&](const MailboxYAML& mb) { e.Lines(encodeMailboxLimits(mb, item, indent)); });
  encodeList(e, "aliases", indent, kAlias, root.Aliases, none);
  return e.Take() + encodeDestinations(root.Destinations, indent) +
         encodeCatcherKeys(root.Catcher, indent);
}

}  // namespace postern::config
