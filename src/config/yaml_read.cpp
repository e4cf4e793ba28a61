// Reading the parts of the YAML document that are more than a key table:
// a domain's DKIM keys, given as one mapping or a list.
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/yaml_keys.h"
#include "config/yaml_read.h"

namespace postern::config::yamlio {

base::Status decodeDKIM(Decoder& d, const YAML::Node& domain, const std::string& display,
                        std::vector<DKIMKeyYAML>& out) {
  auto keys = d.Blocks(domain, "dkim", "domains[].", display);
  if (!keys) return std::unexpected(keys.error());
  base::Status first;
  for (const auto& node : *keys) {
    DKIMKeyYAML key;
    if (auto st = decodeFields(d, node, "domains[].dkim.", kDKIMKey, key); first && !st) {
      first = std::move(st);
    }
    out.push_back(std::move(key));
  }
  return first;
}

}  // namespace postern::config::yamlio
