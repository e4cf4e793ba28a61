// Directory descriptors: names resolved inside an open directory never pass
// through a symbolic link, whether opened, read or written, and reads keep
// to their size cap even for a file that claims to be smaller.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/tempdir.h"

namespace postern::base {
namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(Dir, LinksAreRefusedAtEveryEntryPointAndTheRootMayBeOne) {
  postern::testing::TempDir tmp;
  const std::string root = tmp.path() + "/root";
  ASSERT_TRUE(MkdirAll(root + "/real").has_value());
  tmp.Write("secret", "outside");
  ASSERT_EQ(::symlink((tmp.path() + "/secret").c_str(), (root + "/file").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (root + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink("root", (tmp.path() + "/rootlink").c_str()), 0);

  auto dir = OpenDir(tmp.path() + "/rootlink");  // a configured root may be a link
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();

  auto sub = OpenSubdir(*dir, "sub");
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(IsSymlink(sub.error())) << sub.error().Message();
  auto made = OpenSubdir(*dir, "sub", true);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(IsSymlink(made.error())) << made.error().Message();

  auto read = ReadFileAt(*dir, "file");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(IsSymlink(read.error())) << read.error().Message();

  // The temp file is where a write would follow a link.
  ASSERT_EQ(::symlink((tmp.path() + "/secret").c_str(), (root + "/out.tmp").c_str()), 0);
  auto wrote = WriteFileAtomicAt(*dir, "out", "new");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(IsSymlink(wrote.error())) << wrote.error().Message();
  EXPECT_EQ(*ReadFile(tmp.path() + "/secret"), "outside");

  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(OpenSubdir(*dir, bad, true).has_value()) << bad;
    EXPECT_FALSE(WriteFileAtomicAt(*dir, bad, "x").has_value()) << bad;
  }

  // A real subdirectory opens, and one that is missing is made on request.
  auto real = OpenSubdir(*dir, "real");
  ASSERT_TRUE(real.has_value());
  auto fresh = OpenSubdir(*real, "fresh", true, 0750);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  ASSERT_TRUE(WriteFileAtomicAt(*fresh, "f", "data").has_value());
  ASSERT_TRUE(SyncDir(*fresh).has_value());
  EXPECT_EQ(*ReadFile(root + "/real/fresh/f"), "data");
  auto entries = ReadDir(*fresh);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "f");
}

// Several levels at once: the one-step path and the walk must agree on
// what opens, what is refused and what is made.
TEST(Dir, SeveralLevelsOpenOnlyWithoutALinkAnywhere) {
  postern::testing::TempDir tmp;
  const std::string root = tmp.path() + "/root";
  ASSERT_TRUE(MkdirAll(root + "/a/b/c").has_value());
  ASSERT_EQ(::symlink("b", (root + "/a/l").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (root + "/out").c_str()), 0);
  auto dir = OpenDir(root);
  ASSERT_TRUE(dir.has_value());
  using Names = std::vector<std::string_view>;

  auto deep = OpenSubdirs(*dir, Names{"a", "b", "c"});
  ASSERT_TRUE(deep.has_value()) << deep.error().Message();
  EXPECT_EQ(deep->path(), root + "/a/b/c");
  ASSERT_TRUE(WriteFileAtomicAt(*deep, "f", "x").has_value());
  EXPECT_EQ(*ReadFile(root + "/a/b/c/f"), "x");

  for (const Names& linked : {Names{"a", "l", "c"}, Names{"out", "root"}, Names{"a", "l"}}) {
    for (const bool create : {false, true}) {
      auto got = OpenSubdirs(*dir, linked, create);
      ASSERT_FALSE(got.has_value()) << linked[1];
      EXPECT_TRUE(IsSymlink(got.error())) << got.error().Message();
    }
  }
  for (const Names& bad : {Names{"a", ".."}, Names{"a/b"}, Names{"a", std::string_view("b\0", 2)},
                           Names{}}) {
    EXPECT_FALSE(OpenSubdirs(*dir, bad, true).has_value());
  }
  EXPECT_FALSE(exists(root + "/b"));

  auto missing = OpenSubdirs(*dir, Names{"a", "new", "deeper"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
  auto made = OpenSubdirs(*dir, Names{"a", "new", "deeper"}, true);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((root + "/a/new/deeper").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Dir, ReadsKeepToTheCapAndRefuseWhatIsNoRegularFile) {
  postern::testing::TempDir tmp;
  tmp.Write("four", "1234");
  ASSERT_EQ(::mkfifo((tmp.path() + "/fifo").c_str(), 0640), 0);
  auto dir = OpenDir(tmp.path());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*ReadFileAt(*dir, "four", 4), "1234");
  auto over = ReadFileAt(*dir, "four", 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrTooLarge)) << over.error().Message();
  auto fifo = ReadFileAt(*dir, "fifo");  // must not block in open or read
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(fifo.error().Is(ErrNotRegular)) << fifo.error().Message();
  auto missing = ReadFileAt(*dir, "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace postern::base
