// Test kit of the certificate manager: the certificates and handshakes of
// support/testcert.h under this kit's names, and a logger that keeps its
// lines for the test to read.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/testcert.h"

namespace postern::certmanager::testkit {

using Made = postern::testing::TestCert;
using postern::testing::HandshakeCN;
using postern::testing::MakeCert;
using postern::testing::Shape;

// A JSON logger writing into a temporary file; Lines() reads it back.
class CapturedLog {
 public:
  CapturedLog() {
    char path[] = "/tmp/certmanager-log-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    log_ = base::NewJSONLogger(fd_, base::Level::Debug);
  }
  ~CapturedLog() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  base::Logger* get() { return log_.get(); }
  // Every line written so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    FILE* f = ::fopen(path_.c_str(), "r");
    if (f == nullptr) return lines;
    char buf[4096];
    while (::fgets(buf, sizeof buf, f) != nullptr) lines.emplace_back(buf);
    ::fclose(f);
    return lines;
  }
  // The "msg" values in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      const auto at = line.find("\"msg\":\"");
      if (at == std::string::npos) continue;
      const auto start = at + 7;
      out.push_back(line.substr(start, line.find('"', start) - start));
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<base::Logger> log_;
};

}  // namespace postern::certmanager::testkit
