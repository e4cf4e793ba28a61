// The queue page's data; see queue_view.h. Links are built from the fixed
// filter names and numbers only, so nothing from the request is echoed.
#include "admin/queue_view.h"

#include <charconv>
#include <string>

#include "admin/format.h"
#include "admin/views.h"
#include "message/meta.h"

namespace postern::admin {

namespace {

// Turns the queue page's query and form values into a filter, a page number and flash sentences,
// and a finished listing into the data its template reads. The page handler parses the values
// first, reads a listing, checks the page against its total with clampPage, and then hands the
// filled QueuePage to queueView, which calls row for the messages and href for the links. No state
// is kept between calls. Filter names and outcome flags are plain strings shared with the
// handler's redirects, so a renamed one must change on both sides.
View flag(bool on) { return View(on ? View::type::bool_true : View::type::bool_false); }

std::string href(const std::string& filter, size_t page) {
  std::string out = "/queue";
  char sep = '?';
  // The first parameter present takes the question mark and a later one the ampersand: ("bounce",
  // 3) gives /queue?state=bounce&page=3, while ("", 1) gives plain /queue.
  if (!filter.empty()) {
    out += sep + std::string("state=") + filter;
    sep = '&';
  }
  if (page > 1) out += sep + std::string("page=") + std::to_string(page);
  return out;
}

View row(const queue::Summary& m) {
  View r(View::type::object);
  const bool deferred = m.InState == queue::State::Deferred;
  r.set("ID", m.QueueID);
  r.set("State", std::string(deferred ? "deferred" : queue::StateName(m.InState)));
  r.set("Deferred", flag(deferred));
  // An empty envelope sender is the null reverse-path that bounce messages use, so it is shown as
  // <> instead of a blank cell.
  r.set("From", m.Meta.Envelope.MailFrom.empty() ? std::string("<>") : m.Meta.Envelope.MailFrom);
  r.set("To", m.Meta.Envelope.RcptTo ? joinComma(*m.Meta.Envelope.RcptTo) : std::string());
  r.set("Attempts", std::to_string(m.Meta.Attempts));
  // A bounced message has no next attempt, whatever its record still says.
  r.set("Next", deferred ? formatCertTime(m.Meta.NextAttempt) : std::string("—"));
  // A record error takes precedence over the last delivery error.
  r.set("LastError", m.MetaError.empty() ? m.Meta.LastError : "unreadable record: " + m.MetaError);
  r.set("Created", formatCertTime(m.Meta.CreatedAt));
  return r;
}

}  // namespace

QueueFilter queueFilter(std::string_view name) {
  if (name == "deferred") return {"deferred", {queue::State::Deferred}};
  if (name == "bounce") return {"bounce", {queue::State::Bounce}};
  // An unknown name becomes the empty one here, so later links and redirects do not carry it on.
  return {"", {queue::State::Deferred, queue::State::Bounce}};
}

size_t queuePageNumber(std::string_view text) {
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number that fits: "3x", "-1", an empty text and an overflowing value
  // all give 1. Zero must go too, because offsets are computed from page - 1, which would wrap
  // around in an unsigned type.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return 1;
  return n;
}

std::string queueMsgText(std::string_view msg, std::string_view count) {
  if (msg == "made-due") return "The message is due now; the next queue scan delivers it.";
  if (msg == "already-due") return "The message was already due; the next queue scan delivers it.";
  if (msg == "deleted") return "The message was deleted.";
  if (msg == "made-due-all") {
    // Digits only: the count is the one value the redirect carries over.
    const bool digits = !count.empty() && count.find_first_not_of("0123456789") == count.npos;
    return (digits ? std::string(count) : std::string("0")) +
           " deferred message(s) made due; the next queue scan delivers them.";
  }
  return {};
}

std::string queueErrText(std::string_view err) {
  if (err == "not-found") return "That message is no longer in the queue.";
  if (err == "not-deferred") return "Only a deferred message can be retried.";
  if (err == "in-delivery") {
    return "That message is in delivery or due for it; try again after the attempt.";
  }
  if (err == "invalid") return "That is not a queue identifier.";
  if (err == "failed") return "The queue could not be changed; the log has the details.";
  return {};
}

size_t clampPage(size_t page, size_t total) {
  // Rounds up: with 50 per page, 100 messages make 2 pages and 101 make 3. An empty queue still
  // has one page, so the result is never 0 for a page of 1 or more.
  const size_t pages = total == 0 ? 1 : (total + kQueuePageSize - 1) / kQueuePageSize;
  return page > pages ? pages : page;
}

View queueView(const PageBase& base, const QueuePage& p) {
  View v = baseView(base);
  const auto& counts = p.listing.Counts;
  // The counts are indexed by the numeric value of the state.
  v.set("QInc", std::to_string(counts[static_cast<size_t>(queue::State::Incoming)]));
  v.set("QAct", std::to_string(counts[static_cast<size_t>(queue::State::Active)]));
  v.set("QDef", std::to_string(counts[static_cast<size_t>(queue::State::Deferred)]));
  v.set("QBnc", std::to_string(counts[static_cast<size_t>(queue::State::Bounce)]));
  v.set("HasDeferred", flag(counts[static_cast<size_t>(queue::State::Deferred)] > 0));
  v.set("Filter", p.filter.name);
  v.set("Page", std::to_string(p.page));

  View filters(View::type::list);
  for (const auto& [name, label] : {std::pair<const char*, const char*>{"", "Deferred and bounced"},
                                    {"deferred", "Deferred"},
                                    {"bounce", "Bounced"}}) {
    View f(View::type::object);
    f.set("Label", std::string(label));
    f.set("Href", href(name, 1));
    // Compares the text, so these names must equal the ones queueFilter returns.
    f.set("Current", flag(p.filter.name == name));
    filters.push_back(f);
  }
  v.set("Filters", filters);

  View rows(View::type::list);
  for (const auto& m : p.listing.Messages) rows.push_back(row(m));
  v.set("Messages", rows);

  const size_t total = p.listing.Total;
  const size_t first = total == 0 ? 0 : (p.page - 1) * kQueuePageSize + 1;
  // Page 3 of 120 messages holds 20, so it shows 101 to 120; an empty listing shows 0 to 0.
  const size_t last = first == 0 ? 0 : first + p.listing.Messages.size() - 1;
  v.set("First", std::to_string(first));
  v.set("Last", std::to_string(last));
  v.set("Total", std::to_string(total));
  if (p.page > 1) v.set("PrevHref", href(p.filter.name, p.page - 1));
  // With 100 messages page 2 gets no next link, as 2 * 50 is not below 100; with 101 it does.
  if (p.page * kQueuePageSize < total) v.set("NextHref", href(p.filter.name, p.page + 1));
  if (!p.msg.empty()) v.set("Msg", p.msg);
  if (!p.err.empty()) v.set("Err", p.err);
  return v;
}

}  // namespace postern::admin
