// What the catcher's pages and test API say, as pure functions from index
// entries and parsed messages to JSON and HTML. Every text that came with
// a message is escaped where it lands; a message's own HTML is only ever
// served as a frame document under its own policy (FramePolicy).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catcher/index.h"
#include "catcher/service.h"

namespace postern::admin {

std::string CatcherEntryJSON(const catcher::Entry& e);
// {"total":..,"limit":..,"offset":..,"messages":[entries]}
std::string CatcherPageJSON(const catcher::Page& page, int64_t limit, int64_t offset);
// The entry with its headers, text, html, parts and copies.
std::string CatcherDetailJSON(const catcher::Detail& d);

struct CatcherList {
  std::string query;
  std::string inbox;  // "" for all
  std::vector<std::string> inboxes;
  catcher::Page page;
  int64_t limit = 50;
  int64_t offset = 0;
  std::string csrf;
  int64_t generation = 0;
};
std::string CatcherListHTML(const CatcherList& list);

// tab: "html", "text", "headers", "source", "attachments", "delivery".
// canRelease: a dev_release server is configured (the Release form shows).
std::string CatcherMessageHTML(const catcher::Detail& d, std::string_view tab,
                               std::string_view csrf, bool remoteImages, bool canRelease = false);

// The message's HTML for the sandboxed frame, its cid: images made data:
// URIs; the text in <pre> when there is no HTML part.
std::string CatcherFrameHTML(const catcher::Detail& d);
// No script, no form, no plugin, no navigation; images only from the
// message itself unless remote ones were asked for; framed by the console only.
std::string CatcherFramePolicy(bool remoteImages);

// Content-Type for a part served as a file: the part's when it is a plain
// type/subtype token, else application/octet-stream.
std::string CatcherSafeContentType(std::string_view type);
// "attachment; filename="<ASCII>"; filename*=UTF-8''<percent-encoded>"
std::string CatcherDisposition(std::string_view fileName);

std::string_view CatcherStylesheet();
std::string_view CatcherScript();

}  // namespace postern::admin
