// The metrics page: queue sizes counted per state directory from complete
// messages only, counters read from the packages that keep them, the
// certificate family only when a certificate is loaded, and the route's
// method and content type.
#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "controlapi/internal.h"
#include "message/meta.h"
#include "queue/repository.h"
#include "smtpserver/metrics.h"
#include "support/tempdir.h"

namespace postern::controlapi {
namespace {

uint64_t sampleValue(const std::string& page, const std::string& sample) {
  const size_t at = page.find("\n" + sample + " ");
  EXPECT_NE(at, std::string::npos) << sample << " missing from\n" << page;
  if (at == std::string::npos) return 0;
  return std::stoull(page.substr(at + sample.size() + 2));
}

TEST(MetricsPage, CountsCompleteMessagesPerStateAndReadsTheCounters) {
  postern::testing::TempDir dir{"postern-metrics"};
  auto repo = queue::NewRepository(dir.path() + "/q");
  ASSERT_TRUE(repo.has_value());
  for (const char* id : {"1765767600000000001-0000000000000001",
                         "1765767600000000002-0000000000000002",
                         "1765767600000000003-0000000000000003"}) {
    message::Meta m;
    m.QueueID = id;
    ASSERT_TRUE(repo->Enqueue(m, "Subject: x\r\n\r\n").has_value());
  }
  ASSERT_TRUE(repo->PromoteIncomingToActive("1765767600000000003-0000000000000003"));
  message::Meta bounced;
  ASSERT_TRUE(repo->MoveActiveToBounce("1765767600000000003-0000000000000003", bounced));
  // A lone raw file is no message.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/q/deferred/x.eml", "half"));

  const uint64_t accepted = sampleValue(metricsPage(&*repo, nullptr),
                                        "postern_messages_accepted_total");
  smtpserver::Metrics().Accepted.Add();
  const std::string page = metricsPage(&*repo, nullptr);
  EXPECT_EQ(sampleValue(page, "postern_messages_accepted_total"), accepted + 1);
  EXPECT_EQ(sampleValue(page, "postern_queue_messages{state=\"incoming\"}"), 2u);
  EXPECT_EQ(sampleValue(page, "postern_queue_messages{state=\"active\"}"), 0u);
  EXPECT_EQ(sampleValue(page, "postern_queue_messages{state=\"deferred\"}"), 0u);
  EXPECT_EQ(sampleValue(page, "postern_queue_messages{state=\"bounce\"}"), 1u);
  for (const char* family :
       {"# TYPE postern_smtp_sessions_open gauge\n",
        "# TYPE postern_messages_bounced_total counter\n",
        "postern_messages_bounced_total{reason=\"expired\"} ",
        "postern_delivery_actions_total{kind=\"relay_smtp\",result=\"deferred\"} ",
        "# TYPE postern_delivery_latency_seconds histogram\n",
        "postern_delivery_latency_seconds_bucket{le=\"+Inf\"} "}) {
    EXPECT_NE(page.find(family), std::string::npos) << family;
  }
  // No certificate manager: no certificate family rather than a made-up value.
  EXPECT_EQ(page.find("postern_certificate_days_remaining"), std::string::npos);
}

}  // namespace
}  // namespace postern::controlapi
