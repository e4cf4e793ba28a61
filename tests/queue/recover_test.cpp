// Recovery from every state a crash can leave, each built on disk by hand:
// what is repaired, what is left for an operator, and that every repair is
// logged. The one rule that matters: an acknowledged message never stays
// invisible, and an unacknowledged one never comes back.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "queue_fixture.h"

namespace postern::queue {
namespace {

using testing::QueueTest;
using testing::sampleMeta;
using Strings = std::vector<std::string>;

class RecoverTest : public QueueTest {
 protected:
  // Runs Recover and returns its log as "LEVEL msg queue_id action" lines.
  Strings recover(bool wantOK = true) {
    const std::string path = root_ + "/../recover.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    {
      auto log = base::NewJSONLogger(fd);
      auto st = repo().Recover(*log);
      EXPECT_EQ(st.has_value(), wantOK) << (st ? "" : st.error().Message());
    }
    ::close(fd);
    Strings lines;
    const std::string text = *base::ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const auto v = boost::json::parse(text.substr(start, end - start)).as_object();
      std::string line = std::string(v.at("level").as_string()) + " " +
                         std::string(v.at("msg").as_string());
      for (const char* key : {"queue_id", "action"}) {
        if (const auto* attr = v.if_contains(key)) line += " " + std::string(attr->as_string());
      }
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }
};

struct RepairCase {
  const char* name;
  Strings planted;  // "<state>/<file>"; ".meta.json" files get a valid record
  Strings after;
  Strings log;
};

TEST_F(RecoverTest, RepairsEachCrashState) {
  const RepairCase cases[] = {
      {"temporary files of an interrupted write",
       {"incoming/t1.eml.tmp", "active/t2.meta.json.tmp", "active/t2.eml", "active/t2.meta.json"},
       {"active/t2.eml", "active/t2.meta.json"},
       {"INFO queue_recovered t1 removed_temp", "INFO queue_recovered t2 removed_temp"}},
      {"raw file of an enqueue that never got its metadata",
       {"incoming/u.eml"},
       {},
       {"INFO queue_recovered u removed_unacknowledged"}},
      {"promotion stopped between its renames",
       {"active/p.eml", "incoming/p.meta.json"},
       {"active/p.eml", "active/p.meta.json"},
       {"INFO queue_recovered p joined_pair"}},
      {"deferral stopped between its renames",
       {"deferred/d.eml", "active/d.meta.json"},
       {"deferred/d.eml", "deferred/d.meta.json"},
       {"INFO queue_recovered d joined_pair"}},
      {"bounce stopped between its renames",
       {"bounce/b.eml", "active/b.meta.json"},
       {"bounce/b.eml", "bounce/b.meta.json"},
       {"INFO queue_recovered b joined_pair"}},
      {"removal stopped after the raw file",
       {"active/r.meta.json"},
       {},
       {"INFO queue_recovered r finished_remove"}},
      {"complete pairs in every state are left alone",
       {"incoming/a.eml", "incoming/a.meta.json", "active/b.eml", "active/b.meta.json",
        "deferred/c.eml", "deferred/c.meta.json", "bounce/d.eml", "bounce/d.meta.json"},
       {"incoming/a.eml", "incoming/a.meta.json", "active/b.eml", "active/b.meta.json",
        "deferred/c.eml", "deferred/c.meta.json", "bounce/d.eml", "bounce/d.meta.json"},
       {}},
      {"raw file without metadata outside incoming is left for an operator",
       {"deferred/o.eml"},
       {"deferred/o.eml"},
       {"WARN queue_recovery_skipped o"}},
      {"a complete pair with a stray copy elsewhere is left for an operator",
       {"active/s.eml", "active/s.meta.json", "deferred/s.meta.json"},
       {"active/s.eml", "active/s.meta.json", "deferred/s.meta.json"},
       {"WARN queue_recovery_skipped s"}},
      {"files that are not the queue's are left alone",
       {"active/README", "active/notes.tmp"},
       {"active/README", "active/notes.tmp"},
       {"WARN queue_recovery_skipped", "WARN queue_recovery_skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : tree()) ASSERT_TRUE(base::RemoveFile(root_ + "/" + entry));
    for (const auto& rel : c.planted) {
      const std::string name = rel.substr(rel.find('/') + 1);
      if (name.ends_with(".meta.json")) {
        plant(rel, message::EncodeMeta(sampleMeta(name.substr(0, name.size() - 10))));
      } else {
        plant(rel, "raw");
      }
    }
    EXPECT_EQ(recover(), c.log);
    EXPECT_EQ(tree(), c.after);
    // A second pass finds nothing more to repair and changes nothing.
    for (const auto& line : recover()) EXPECT_TRUE(line.starts_with("WARN")) << line;
    EXPECT_EQ(tree(), c.after);
  }
}

// End to end over the repository's own operations: the joined pair is
// listed again with its record intact, so the message is not lost.
TEST_F(RecoverTest, JoinedPairIsListedWithItsRecord) {
  const message::Meta meta = sampleMeta("1765769125000000000-00000000000000dd");
  ASSERT_TRUE(repo().Enqueue(meta, "raw").has_value());
  // Simulate the crash after the first rename of a promotion.
  ASSERT_EQ(::rename((dir("incoming") + "/" + meta.QueueID + ".eml").c_str(),
                     (dir("active") + "/" + meta.QueueID + ".eml").c_str()),
            0);
  EXPECT_TRUE(repo().ListIncomingReady()->empty());
  EXPECT_TRUE(repo().ListActiveReady()->empty());

  EXPECT_EQ(recover(), (Strings{"INFO queue_recovered " + meta.QueueID + " joined_pair"}));
  EXPECT_EQ(*repo().ListActiveReady(), Strings{meta.QueueID});
  EXPECT_EQ(*repo().ReadMeta(repo().ActivePath(), meta.QueueID), meta);
  EXPECT_EQ(*repo().ReadRaw(repo().ActivePath(), meta.QueueID), "raw");
}

// An entry that is no regular file stops nothing: it is logged, every file
// of its message is left alone (a rename onto a directory would fail, a
// link must not count as a file), and the pass goes on and succeeds.
TEST_F(RecoverTest, AnEntryThatIsNoRegularFileIsSkippedWithItsMessageAndThePassGoesOn) {
  plantDir("incoming/f.meta.json");  // a folder named like a record, alone
  plant("active/j.eml");              // a split pair whose record cannot join:
  plantMeta("incoming", sampleMeta("j"));
  plantDir("active/j.meta.json", true);  // a directory stands in its place
  ASSERT_EQ(::symlink("/etc/hostname", (dir("active") + "/l.eml").c_str()), 0);
  plantMeta("active", sampleMeta("l"));  // a record whose raw file is a link
  plant("incoming/u.eml");               // and a repair still to be made
  EXPECT_EQ(recover(), (Strings{"WARN queue_recovery_skipped", "WARN queue_recovery_skipped",
                                "WARN queue_recovery_skipped",
                                "WARN queue_recovery_skipped j",
                                "WARN queue_recovery_skipped l",
                                "INFO queue_recovered u removed_unacknowledged"}));
  EXPECT_TRUE(exists("incoming/j.meta.json")) << "nothing is lost";
  EXPECT_TRUE(exists("active/j.eml"));
  EXPECT_TRUE(exists("active/l.meta.json")) << "a record beside a link is not debris";
  EXPECT_TRUE(exists("incoming/f.meta.json"));
  EXPECT_FALSE(exists("incoming/u.eml"));
}

}  // namespace
}  // namespace postern::queue
