// The console's queue page, pure half: which page of which states a request
// asks for, the flash texts of its outcomes, and the template data. A page
// holds kQueuePageSize messages, so its cost does not grow with the queue.
// Flash texts come from fixed tables, never from the query itself. Nothing
// here fails or does I/O.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "admin/templates.h"
#include "queue/inspect.h"

namespace postern::admin {

struct PageBase;

inline constexpr size_t kQueuePageSize = 50;

// The page's filter: "deferred", "bounce", or both when empty or unknown.
struct QueueFilter {
  std::string name;  // "", "deferred" or "bounce": what links carry on
  std::vector<queue::State> states;
};
QueueFilter queueFilter(std::string_view name);

// A page number from the query: 1 when absent or not a positive number.
size_t queuePageNumber(std::string_view text);

// Outcome flags of the page's actions, as the redirect after a POST
// carries them (msg or err), and the sentences shown for them; an unknown
// flag shows nothing.
std::string queueMsgText(std::string_view msg, std::string_view count);
std::string queueErrText(std::string_view err);

struct QueuePage {
  QueueFilter filter;
  size_t page = 1;  // 1-based, already within the listing's pages
  queue::Listing listing;
  std::string msg, err;  // flash sentences
};

// The page to show for a request's number: the last one when it is beyond
// the end (say after deletes emptied it).
size_t clampPage(size_t page, size_t total);

View queueView(const PageBase& base, const QueuePage& page);

}  // namespace postern::admin
