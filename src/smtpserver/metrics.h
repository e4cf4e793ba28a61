// Reception's counters for the metrics page: SMTP sessions open and begun,
// messages accepted into the queue and refused at intake. Process-wide;
// relaxed atomics, safe from any thread, never locked.
#pragma once

#include "base/metrics.h"

namespace postern::smtpserver {

struct ReceptionMetrics {
  base::Gauge SessionsOpen;
  base::Counter Sessions;
  base::Counter Accepted;
  base::Counter IntakeFailed;  // DATA read, but the message could not be queued
};

ReceptionMetrics& Metrics();

// Appends the families above to a metrics page.
void WriteMetrics(base::MetricsText& out);

}  // namespace postern::smtpserver
