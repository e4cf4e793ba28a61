// A received message taken apart for people to read: its headers with
// encoded words decoded, its text and HTML bodies in UTF-8, and its other
// parts (inline images, attachments) decoded from their transfer encoding.
// Pure over bytes and thread-safe; parsing never fails: a malformed message
// is shown as well as it can be, with what was wrong in Problems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postern::mime {

struct Header {
  std::string Name;
  std::string Value;  // unfolded, encoded words decoded, UTF-8
};

// A part that is neither the text nor the HTML body.
struct Part {
  std::string FileName;     // decoded; may be empty
  std::string ContentType;  // "type/subtype", lower-cased
  std::string ContentID;    // without the angle brackets; may be empty
  bool Inline = false;      // shown within the HTML (a cid: image), not offered as a file
  std::string Data;         // the decoded bytes
};

struct Message {
  std::vector<Header> Headers;  // in order, as decoded
  std::string From, To, Cc, Subject, Date, MessageID;
  std::optional<int64_t> DateUnix;  // the Date header read as a time, when it reads
  std::string Text;                 // every text/plain body part, UTF-8
  std::string HTML;                 // every text/html body part, UTF-8
  std::vector<Part> Parts;
  std::vector<std::string> Problems;

  // Parts offered as files (not inline images).
  int Attachments() const;
};

Message Parse(std::string_view raw);

// s with invalid UTF-8 sequences replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// The words of an HTML body for a snippet and for search: tags, comments,
// scripts and styles dropped, a few common entities decoded. Not a renderer.
std::string HTMLText(std::string_view html);

// The first n characters (not bytes) of the text with runs of white space
// made one blank.
std::string Snippet(std::string_view text, std::size_t n);

}  // namespace postern::mime
