// Error values with causes and identity; see error.h.
#include "base/error.h"

#include <cctype>
#include <cerrno>

namespace postern::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, {}})) {}

Error Error::Wrap(std::string prefix, const Error& cause) {
  prefix += cause.Message();
  return Error(std::make_shared<const Node>(
      Node{std::move(prefix), std::make_shared<const Error>(cause), {}}));
}

Error Error::Annotate(const Error& kind, std::string_view detail) {
  std::string text = kind.Message();
  text += ": ";
  text.append(detail);
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(kind), {}}));
}

namespace {
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
}  // namespace

Error Error::FromCode(std::error_code code) {
  return Error(std::make_shared<const Node>(Node{lowerFirst(code.message()), nullptr, code}));
}

Error Error::FromCode(std::string_view op, std::string_view path, std::error_code code) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op);
  if (!path.empty()) {
    text += ' ';
    text.append(path);
  }
  text += ": ";
  text += lowerFirst(code.message());
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code}));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  return FromCode(op, path, std::error_code(err, std::generic_category()));
}

std::error_code Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->code) return e->node_->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool Error::Is(std::errc code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->code && e->node_->code == code) return true;
  }
  return false;
}

bool IsNotExist(const Error& err) { return err.Is(std::errc::no_such_file_or_directory); }

}  // namespace postern::base
