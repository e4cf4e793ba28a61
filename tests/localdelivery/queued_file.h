// What the linked-copy tests of both layouts start from: a queue directory
// holding 7-q.eml ("queued\r\n"), opened as the store gets it, a data
// directory beside it, and the file checks those tests make.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/tempdir.h"

namespace postern::localdelivery {

class QueuedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(queue).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(queue + "/7-q.eml", "queued\r\n").has_value());
    auto dir = base::OpenDir(queue);
    ASSERT_TRUE(dir.has_value());
    src = std::move(*dir);
  }

  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  const postern::testing::TempDir tmp;
  const std::string queue = tmp.path() + "/queue";
  const std::string data = tmp.path() + "/data";
  base::Dir src;
};

}  // namespace postern::localdelivery
