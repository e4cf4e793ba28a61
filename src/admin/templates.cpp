// TemplateSet: parse once, render a copy. Partials are handed to the engine
// as texts that already parsed at start-up.
#include "admin/templates.h"

#include <utility>

namespace postern::admin {

namespace mustache = kainjow::mustache;

base::Result<std::shared_ptr<const TemplateSet>> TemplateSet::Builtin() {
  return Parse(builtinTemplateTexts());
}

base::Result<std::shared_ptr<const TemplateSet>> TemplateSet::Parse(
    const std::map<std::string, std::string>& texts) {
  auto set = std::make_shared<TemplateSet>();
  for (const auto& [name, text] : texts) {
    mustache::mustache tmpl(text);
    if (!tmpl.is_valid()) return base::Fail("template " + name + ": " + tmpl.error_message());
    set->texts_.emplace(name, text);
    set->parsed_.emplace(name, std::move(tmpl));
  }
  return std::shared_ptr<const TemplateSet>(std::move(set));
}

std::string TemplateSet::Render(std::string_view name, View data) const {
  auto it = parsed_.find(name);
  if (it == parsed_.end()) return {};
  if (!data.is_object()) data = View(View::type::object);
  data.set("Title", std::string(pageTitle(name)));
  for (const char* partName : {"head", "nav", "foot"}) {
    auto part = texts_.find(std::string_view(partName));
    if (part == texts_.end()) continue;
    const std::string* body = &part->second;
    data.set(partName, mustache::partial([body] { return *body; }));
  }
  mustache::mustache copy = it->second;
  return copy.render(data);
}

}  // namespace postern::admin
