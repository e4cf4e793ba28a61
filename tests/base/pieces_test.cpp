// Reading a file in pieces: from an offset, up to a limit, to the end, and
// what a failed read says.
#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pieces.h"
#include "support/tempdir.h"

namespace postern::base {
namespace {

// The end is an absolute offset and exclusive, not a length: from 2 to 7 in pieces of 2 gives
// "23", "45" and a last short "6". An offset past the end of the file is no error either, as that
// row expects no pieces at all.
TEST(PieceReader, ReadsFromTheOffsetToTheLimitOrTheEnd) {
  postern::testing::TempDir tmp;
  const std::string path = tmp.Write("message", "0123456789abcdefghij");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const struct {
    const char* what;
    uint64_t at, end;
    std::size_t piece;
    std::vector<std::string> want;
  } rows[] = {
      {"whole file in one piece", 0, UINT64_MAX, 64, {"0123456789abcdefghij"}},
      {"pieces of four from an offset", 10, UINT64_MAX, 4, {"abcd", "efgh", "ij"}},
      {"stops at the limit", 2, 7, 2, {"23", "45", "6"}},
      {"limit past the end", 15, 100, 8, {"fghij"}},
      {"offset past the end", 30, UINT64_MAX, 8, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PieceReader reader(fd, path, row.at, row.end, row.piece);
    std::vector<std::string> got;
    for (;;) {
      auto piece = reader.Next();
      ASSERT_TRUE(piece.has_value()) << piece.error().Message();
      // An empty piece is how the reader says it is done, so it ends the loop and must not be
      // stored as a piece.
      if (piece->empty()) break;
      got.emplace_back(*piece);
    }
    EXPECT_EQ(got, row.want);
  }
  // ReadAt fills the buffer whole where the file allows.
  std::string buf(8, '\0');
  // Only 4 of the 20 bytes lie beyond offset 16, so the 8-byte buffer is filled in part and just
  // those 4 are compared. A failed read turns into 99, which cannot pass for the count.
  EXPECT_EQ(ReadAt(fd, 16, std::span<char>(buf), path).value_or(99), 4u);
  EXPECT_EQ(buf.substr(0, 4), "ghij");
  ::close(fd);
}

TEST(PieceReader, AFailedReadNamesThePath) {
  // Descriptor -1 makes the read itself fail, so no such file need exist: the path serves only to
  // name the source in the error, which comes from Next.
  PieceReader reader(-1, "queue/incoming/x.eml");
  auto piece = reader.Next();
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().Message().rfind("read queue/incoming/x.eml: ", 0), 0u)
      << piece.error().Message();
  std::string buf(4, '\0');
  EXPECT_FALSE(ReadAt(-1, 0, std::span<char>(buf), "x").has_value());
}

}  // namespace
}  // namespace postern::base
