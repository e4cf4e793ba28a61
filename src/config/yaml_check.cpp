// The checks every read of the YAML document applies before and while it
// maps keys onto the document: keys given twice, alias bombs, text that is
// not UTF-8. Failures are values with the line they stand on.
#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"
#include "config/yaml_internal.h"

namespace postern::config::yamlio {

std::string lineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

std::string_view kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "nothing";
  }
}

// An alias may name a node that contains it, or aliases may fan out to an
// exponential number of paths; a walk over the document stops at these.
namespace {
constexpr int kMaxDepth = 64;
constexpr size_t kMaxVisits = 100000;
}  // namespace

// yaml-cpp keeps the last of two equal keys without a word; a key given
// twice is almost always an editing mistake, so refuse it anywhere in the file.
base::Status checkDuplicateKeys(const YAML::Node& node, int depth, size_t& visits) {
  if (depth > kMaxDepth) {
    return base::Fail(lineOf(node) + "the document nests deeper than " +
                      std::to_string(kMaxDepth) + " levels (an alias inside its own anchor?)");
  }
  if (++visits > kMaxVisits) {
    return base::Fail("the document has more than " + std::to_string(kMaxVisits) +
                      " values once its aliases are followed");
  }
  if (node.IsMap()) {
    std::map<std::string, int> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it->first.IsScalar()) {
        const std::string& key = it->first.Scalar();
        const int line = it->first.Mark().line + 1;
        auto [pos, fresh] = seen.emplace(key, line);
        if (!fresh) {
          return base::Fail(lineOf(it->first) + "mapping key " + base::Quote(key) +
                            " already defined at line " + std::to_string(pos->second));
        }
      }
      if (auto st = checkDuplicateKeys(it->second, depth + 1, visits); !st) return st;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (auto st = checkDuplicateKeys(item, depth + 1, visits); !st) return st;
    }
  }
  return {};
}

// A plain (untagged, unquoted) scalar: the only form that may be a bool or
// a number; a quoted "true" is a string.
bool isPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// A YAML text is Unicode, so a value with bytes that are not UTF-8 cannot be
// written back as itself: the saver's escape for such a byte reads back as
// another character, and a console edit elsewhere would quietly change it.
bool isUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x80 && base::DecodeRune(text, i, len) < 0) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace postern::config::yamlio
