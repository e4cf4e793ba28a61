// Finding and logging the refusals among written replies; see refusals.h.
#include "smtpserver/refusals.h"

#include "base/log.h"

namespace postern::smtpserver {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "x.y.z" with one digit, then one to three digits twice.
bool isEnhancedCode(std::string_view token) {
  if (token.size() < 5 || !isDigit(token[0]) || token[1] != '.') return false;
  std::size_t i = 2;
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = i;
    while (i < token.size() && isDigit(token[i])) ++i;
    if (i == start || i - start > 3) return false;
    if (part == 0) {
      if (i >= token.size() || token[i] != '.') return false;
      ++i;
    }
  }
  return i == token.size();
}

}  // namespace

std::vector<Refusal> refusedReplies(std::string_view out) {
  std::vector<Refusal> found;
  while (!out.empty()) {
    std::size_t end = out.find("\r\n");
    std::string_view line = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 2);
    const bool final = line.size() == 3 || (line.size() > 3 && line[3] == ' ');
    if (!final || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) continue;
    if (line[0] != '4' && line[0] != '5') continue;
    Refusal r;
    r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (line.size() > 4) {
      std::string_view rest = line.substr(4);
      const std::string_view token = rest.substr(0, rest.find(' '));
      if (isEnhancedCode(token)) r.enhancedCode = std::string(token);
    }
    r.text = std::string(line);
    found.push_back(std::move(r));
  }
  return found;
}

void LogRefusals(base::Logger& log, std::string_view remote, std::string_view cmd,
                 std::string_view out) {
  for (const Refusal& r : refusedReplies(out)) {
    log.Info("smtp_reply_refused", {{"remote", remote},
                                    {"cmd", cmd},
                                    {"code", r.code},
                                    {"enhanced_code", r.enhancedCode},
                                    {"reply", r.text}});
  }
}

}  // namespace postern::smtpserver
