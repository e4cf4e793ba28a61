// GMime does the MIME work: it is lenient with broken structure and decodes
// encoded words, addresses and transfer encodings. Each call parses with
// its own objects, so parsing from several threads at once is safe once
// the library is initialised (done once, here).
#include "mime/message.h"

#include <cctype>
#include <mutex>
#include <string>
#include <utility>

#include <gmime/gmime.h>

namespace postern::mime {

namespace {

// Turns the raw bytes of a mail into a Message whose strings are meant for display, and offers
// helpers that reduce text and HTML further. Parse builds GMime's object tree, copies headers and
// addresses out of it, then hands the body to walk, which recurses through multiparts and sorts
// leaves into Text, HTML or Parts. Trouble met on the way is noted in Problems and parsing goes
// on, so the caller gets a Message even for broken input. Displayed strings pass through
// ValidUTF8, while the Data of a part stays raw bytes.
constexpr int kMaxDepth = 32;  // nesting beyond this is a hostile message, not mail

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <typename T>
struct Ref {
  T* p = nullptr;
  // Takes over a reference the caller already owns, as the _new and construct calls return.
  // Pointers from GMime's get calls are borrowed from their parent; wrapping one here would
  // release it twice.
  explicit Ref(T* ptr) : p(ptr) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
};

// For strings the library allocates for its caller: copies, then releases with g_free, the
// counterpart of GLib's allocator. Borrowed const strings go through text instead.
std::string takeString(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  g_free(s);
  return out;
}

std::string text(const char* s) { return s == nullptr ? std::string() : ValidUTF8(s); }

// The list is borrowed from the message and is not released, but its string form is a fresh
// allocation. FALSE asks for readable names instead of encoded words.
std::string addresses(InternetAddressList* list) {
  if (list == nullptr || internet_address_list_length(list) == 0) return {};
  return ValidUTF8(takeString(internet_address_list_to_string(list, nullptr, FALSE)));
}

// ASCII only and independent of the locale, which is enough for MIME types, dispositions and
// charset names.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The part's bytes without their transfer encoding.
std::string decodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, out.p);
  // The array belongs to the memory stream, so the bytes must be copied before out releases it on
  // return. The explicit length keeps NUL bytes in binary parts.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.p));
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Unlike decodedContent, this serialises the object as a message would carry it, with inner
// transfer encodings left in place.
std::string objectBytes(GMimeObject* obj) {
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(obj, nullptr, out.p);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.p));
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Text in its declared charset as UTF-8; a charset nobody knows, or bytes
// that are not in it, are read as UTF-8 with the broken bytes replaced.
std::string toUTF8(const std::string& data, const char* charset, Message& msg) {
  if (charset == nullptr || *charset == '\0') return ValidUTF8(data);
  const char* name = g_mime_charset_iconv_name(charset);
  const std::string canon = lower(name != nullptr ? name : charset);
  // These skip g_convert, which fails as a whole on one bad byte; ValidUTF8 replaces just the
  // broken bytes, and no problem is recorded.
  if (canon == "utf-8" || canon == "utf8" || canon == "us-ascii" || canon == "ascii") {
    return ValidUTF8(data);
  }
  gsize written = 0;
  GError* err = nullptr;
  char* converted = g_convert(data.data(), static_cast<gssize>(data.size()), "UTF-8",
                              name != nullptr ? name : charset, nullptr, &written, &err);
  if (converted == nullptr) {
    msg.Problems.push_back("text in charset " + ValidUTF8(charset) + " could not be converted");
    if (err != nullptr) g_error_free(err);
    return ValidUTF8(data);
  }
  std::string out(converted, written);
  g_free(converted);
  return ValidUTF8(out);
}

// The line break goes only between two non-empty pieces: "a" then "b" gives "a\nb", while an empty
// piece changes nothing.
void append(std::string& body, std::string piece) {
  if (!body.empty() && !piece.empty()) body += "\n";
  body += piece;
}

void walk(GMimeObject* obj, Message& msg, int depth) {
  if (obj == nullptr) return;
  // The top part has depth 0, so depth 32 is still read and 33 is refused. Only that branch ends:
  // its siblings are still walked, and each one too deep adds its own problem.
  if (depth > kMaxDepth) {
    msg.Problems.emplace_back("parts nested too deeply; the rest is not shown");
    return;
  }
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* multi = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(multi);
    if (n == 0) {
      // A boundary that never comes: everything landed in the prologue.
      msg.Problems.emplace_back("multipart without parts; shown as text");
      append(msg.Text, text(g_mime_multipart_get_prologue(multi)));
      return;
    }
    for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(multi, i), msg, depth + 1);
    return;
  }
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  std::string type =
      ct != nullptr ? lower(takeString(g_mime_content_type_get_mime_type(ct))) : "text/plain";
  // An enclosed message becomes one part and is not descended into, so its text and attachments do
  // not mix with those of the outer message.
  if (GMIME_IS_MESSAGE_PART(obj)) {
    Part p;
    p.ContentType = type;
    p.FileName = "message.eml";
    p.Data = objectBytes(obj);
    msg.Parts.push_back(std::move(p));
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  GMimePart* part = GMIME_PART(obj);
  const char* disposition = g_mime_object_get_disposition(obj);
  const bool attachment =
      disposition != nullptr && lower(disposition) == "attachment";
  const char* fileName = g_mime_part_get_filename(part);
  // A file name alone is enough to keep a text part out of the body, even when its disposition is
  // not "attachment".
  const bool bodyText = !attachment && (fileName == nullptr || *fileName == '\0') &&
                        (type == "text/plain" || type == "text/html");
  if (bodyText) {
    std::string t = toUTF8(decodedContent(part),
                           g_mime_object_get_content_type_parameter(obj, "charset"), msg);
    append(type == "text/html" ? msg.HTML : msg.Text, std::move(t));
    return;
  }
  Part p;
  p.ContentType = std::move(type);
  p.FileName = text(fileName);
  p.ContentID = text(g_mime_object_get_content_id(obj));
  // Without a Content-ID nothing in the HTML can refer to the part, so it then counts in
  // Attachments() even if the sender marked it inline.
  p.Inline = !attachment && !p.ContentID.empty();
  p.Data = decodedContent(part);
  msg.Parts.push_back(std::move(p));
}

}  // namespace

int Message::Attachments() const {
  int n = 0;
  for (const auto& p : Parts) n += p.Inline ? 0 : 1;
  return n;
}

Message Parse(std::string_view raw) {
  initOnce();
  Message msg;
  GMimeParserOptions* options = g_mime_parser_options_new();
  g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, fallback);

  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, options));
  g_mime_parser_options_free(options);
  if (message.p == nullptr) {
    msg.Problems.emplace_back("not a MIME message; shown as text");
    msg.Text = ValidUTF8(raw);
    return msg;
  }
  GMimeObject* top = GMIME_OBJECT(message.p);
  // Repeated headers, such as Received, each keep their own entry in message order.
  if (GMimeHeaderList* list = g_mime_object_get_header_list(top)) {
    const int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
      msg.Headers.push_back(Header{text(g_mime_header_get_name(h)),
                                   text(g_mime_header_get_value(h))});
    }
  }
  msg.From = addresses(g_mime_message_get_from(message.p));
  msg.To = addresses(g_mime_message_get_to(message.p));
  msg.Cc = addresses(g_mime_message_get_cc(message.p));
  msg.Subject = text(g_mime_message_get_subject(message.p));
  // Date is the header's text, kept even when it cannot be parsed; DateUnix is set only when GMime
  // gets a date from it.
  msg.Date = text(g_mime_object_get_header(top, "Date"));
  msg.MessageID = text(g_mime_message_get_message_id(message.p));
  if (GDateTime* date = g_mime_message_get_date(message.p)) {
    msg.DateUnix = g_date_time_to_unix(date);
  }
  walk(g_mime_message_get_mime_part(message.p), msg, 0);
  return msg;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test comes first, so the loop below never reads past the end when a sequence is
    // cut short.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
               (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    // Only one byte is skipped, so a valid character right after a broken lead byte survives. C0
    // 80 gives two replacement characters: C0 is overlong, then 80 cannot start a character.
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Each tag becomes one blank and runs are not collapsed: "a<br>b &lt; c" gives "a b < c". Decoded
// entities can yield "<" again, so the result is plain text and must be escaped before it goes
// into HTML.
std::string HTMLText(std::string_view html) {
  std::string out;
  size_t i = 0;
  // Compares without regard to case, but lowers only the html side, so word must be given in lower
  // case. Near the end of the input it returns false.
  auto startsAt = [&](size_t at, std::string_view word) {
    if (at + word.size() > html.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(html[at + k])) != word[k]) return false;
    }
    return true;
  };
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      // Skip what is never shown as text, up to its closing tag.
      std::string_view close;
      if (startsAt(i, "<!--")) close = "-->";
      else if (startsAt(i, "<script")) close = "</script";
      else if (startsAt(i, "<style")) close = "</style";
      else if (startsAt(i, "<head")) close = "</head";
      if (!close.empty()) {
        size_t at = i + 1;
        while (at < html.size() && !startsAt(at, close)) ++at;
        i = at + close.size();
      }
      const size_t end = html.find('>', i);
      // A tag that never closes drops the rest of the input. An unclosed <script ends here too, as
      // i then lies past the end and find gives npos.
      if (end == std::string_view::npos) break;
      i = end + 1;
      out += ' ';
      continue;
    }
    if (c == '&') {
      static const std::pair<std::string_view, std::string_view> entities[] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
          {"&#39;", "'"}, {"&nbsp;", " "}, {"&apos;", "'"}};
      bool done = false;
      for (const auto& [name, text] : entities) {
        if (startsAt(i, name)) {
          out += text;
          // Moving past the whole entity means its output is not decoded again: "&amp;lt;" becomes
          // "&lt;", not "<".
          i += name.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string Snippet(std::string_view text, std::size_t n) {
  std::string out;
  bool space = false;
  std::size_t chars = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      // A run of blanks is only remembered here and written once more text follows, so leading and
      // trailing blanks vanish.
      space = !out.empty();
      continue;
    }
    // Characters are counted at their first byte; continuation bytes ride along.
    const bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // The pending blank counts towards n: for "a  b", n = 2 gives "a" and n = 3 gives "a b".
    // Stopping only at a lead byte never cuts a character in two.
    if (lead && chars + (space ? 1 : 0) >= n) break;
    if (space) {
      out += ' ';
      ++chars;
      space = false;
    }
    out += c;
    if (lead) ++chars;
  }
  return out;
}

}  // namespace postern::mime
