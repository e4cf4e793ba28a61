// The console's HTML templates: the twelve named page templates and the
// shared document head, parsed once at start-up (a template that does not
// parse is an error the process stops on). Every {{value}} is HTML-escaped;
// raw insertion ({{{...}}}) is not used by any template. Rendering works on
// a private copy of the parsed template, so any number of threads may
// render at once, and a failed render cannot spoil later ones.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "base/error.h"

namespace postern::admin {

// Template data: a key/value map (objects, lists, texts, booleans).
using View = kainjow::mustache::data;

class TemplateSet {
 public:
  // The built-in templates.
  static base::Result<std::shared_ptr<const TemplateSet>> Builtin();
  // Any set of named texts (the partials "head" and "nav" must be among
  // them for pages that include them); the first that fails to parse is
  // the error, "template <name>: <reason>".
  static base::Result<std::shared_ptr<const TemplateSet>> Parse(
      const std::map<std::string, std::string>& texts);

  // Renders one named template; an unknown name or a render error gives
  // what was produced up to there (possibly nothing).
  std::string Render(std::string_view name, View data) const;

 private:
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, kainjow::mustache::mustache, std::less<>> parsed_;
};

// The built-in template texts by name (pages and partials).
const std::map<std::string, std::string>& builtinTemplateTexts();
// The page title of a named template ("Domains", "Admin login", ...).
std::string_view pageTitle(std::string_view name);
// What every page loads: /static/console.css and /static/console.js.
std::string_view consoleStylesheet();
std::string_view consoleScript();

}  // namespace postern::admin
