/*
 * Serves a tree of embedded files, plain or gzipped, in the way a static file server would.
 * AssetTree indexes files by path and builds a sorted entry list for every directory from those
 * paths. AssetHandler cleans the request path and redirects to canonical forms: files have no
 * trailing slash, directories have one, and "index.html" goes to its directory. It then serves the
 * file, the directory's index.html or an HTML listing. ServeFile takes the content type from the
 * extension or sniffs it. ServeBytes answers a single byte range with 206.
 */
#include "web/assets.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/core.h>

#include "core/text.h"
#include "web/gzip.h"

namespace wgbox::web {
namespace {

// Trailing slashes are dropped first, so "a/b/" gives "b". The path "/" gives an empty name.
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void Redirect(Context& c, std::string location) {
  // The query string is carried over to the new location.
  if (!c.request().raw_query.empty()) location += "?" + c.request().raw_query;
  c.response().headers.Set("Location", std::move(location));
  c.NoContent(301);
}

void PlainError(Context& c, int status, std::string_view message) {
  c.response().headers.Set("X-Content-Type-Options", "nosniff");
  c.Blob(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

// Both quote kinds are escaped, so a name cannot close the quoted href or inject markup.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Every byte outside letters, digits and kKeep becomes %XX in upper-case hex, so "a b" gives
// "a%20b".
std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~$&+,/:;=@!'()*";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || kKeep.find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  // A first segment holding ":" would read as a scheme.
  auto colon = out.find(':');
  // Example: "a:b" has no slash, and npos is larger than any colon position, so it becomes
  // "./a:b". "x/a:b" is left as it is.
  if (colon != std::string::npos && colon < out.find('/')) out = "./" + out;
  return out;
}

void Listing(Context& c, const AssetTree& tree, std::string_view dir) {
  std::string body = "<pre>\n";
  // Directory entries already end in "/", so each link resolves against the listing's URL, which
  // itself ends in a slash.
  for (const auto& name : tree.List(dir)) body += fmt::format("<a href=\"{}\">{}</a>\n", PathEscape(name), HtmlEscape(name));
  body += "</pre>\n";
  c.Blob(200, "text/html; charset=utf-8", std::move(body));
}

struct ByteRange {
  // A length of 0 marks a range that lies wholly past the end of the data.
  std::size_t start = 0, length = 0;
};

enum class RangeOutcome { Whole, One, Invalid, NoOverlap };

// Traces with size 10: "bytes=2-5" gives start 2, length 4; "bytes=-3" gives start 7, length 3;
// "bytes=8-" gives start 8, length 2; "bytes=12-15" gives NoOverlap; "bytes=5-2" and "items=1-2"
// give Invalid.
RangeOutcome ParseRange(std::string_view header, std::size_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeOutcome::Invalid;
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  auto num = [](std::string_view s, std::size_t& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = text::Trim(rest.substr(0, comma));
    if (!part.empty()) {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::Invalid;
      std::string_view first = text::Trim(part.substr(0, dash)), last = text::Trim(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        std::size_t n = 0;
        if (last.empty() || !num(last, n)) return RangeOutcome::Invalid;
        // A suffix longer than the file covers the whole file. "-0" gives length 0 and counts as
        // no overlap.
        n = std::min(n, size);
        r.start = size - n;
        r.length = n;
      } else {
        std::size_t a = 0, b = 0;
        if (!num(first, a)) return RangeOutcome::Invalid;
        if (!last.empty() && (!num(last, b) || a > b)) return RangeOutcome::Invalid;
        // A start at or past the end, which is every start when size is 0, leaves length 0.
        if (a < size) {
          r.start = a;
          // Example: "bytes=3-100" with size 10 clamps the end to 9, giving 7 bytes.
          r.length = (last.empty() ? size - 1 : std::min(b, size - 1)) - a + 1;
        }
      }
      if (r.length > 0)
        ranges.push_back(r);
      else
        no_overlap = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A header whose parts are all empty, such as "bytes=,", serves the whole file.
  if (ranges.empty()) return no_overlap ? RangeOutcome::NoOverlap : RangeOutcome::Whole;
  // Several ranges would need a multipart reply; the whole file answers them.
  if (ranges.size() > 1) return RangeOutcome::Whole;
  out = ranges.front();
  return RangeOutcome::One;
}

// Without a validator an If-Range can never match, so it disables ranges.
bool WantsWhole(const Context& c) {
  // A missing Range header, or any If-Range header at all, sends the full body.
  return c.request().headers.Get("Range").empty() || c.request().headers.Has("If-Range");
}

void ServeBytes(Context& c, std::string_view ctype, std::string_view data) {
  Response& res = c.response();
  res.headers.Set("Accept-Ranges", "bytes");
  if (WantsWhole(c)) {
    c.Blob(200, ctype, std::string(data));
    return;
  }
  ByteRange r;
  switch (ParseRange(c.request().headers.Get("Range"), data.size(), r)) {
    case RangeOutcome::Whole:
      c.Blob(200, ctype, std::string(data));
      return;
    case RangeOutcome::Invalid:
      res.headers.Set("Content-Range", fmt::format("bytes */{}", data.size()));
      PlainError(c, 416, "invalid range");
      return;
    case RangeOutcome::NoOverlap:
      res.headers.Set("Content-Range", fmt::format("bytes */{}", data.size()));
      PlainError(c, 416, "invalid range: failed to overlap");
      return;
    case RangeOutcome::One:
      // The end in Content-Range is inclusive: start 2 and length 4 of 10 gives "bytes 2-5/10".
      res.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, data.size()));
      c.Blob(206, ctype, std::string(data.substr(r.start, r.length)));
      return;
  }
}

// A gzipped file goes out as it is stored to a client that takes gzip and asks for
// the whole file; anyone else gets the decoded bytes.
Status ServeFile(Context& c, const EmbeddedFile& f) {
  std::string_view ctype = TypeByExtension(f.path);
  if (!f.gzipped) {
    ServeBytes(c, ctype.empty() ? SniffType(f.data.substr(0, 512)) : ctype, f.data);
    return {};
  }
  // Vary is set for every gzipped file, because the encoding of the reply depends on
  // Accept-Encoding.
  c.response().headers.Set("Vary", "Accept-Encoding");
  if (ctype.empty()) {
    // Only the first 512 decoded bytes are inflated for sniffing. A Gunzip failure becomes the
    // handler's error.
    auto head = Gunzip(f.data, 512);
    if (!head) return std::move(head).error();
    ctype = SniffType(*head);
  }
  // Range requests and clients that do not take gzip both fall through to full decoding, so ranges
  // apply to the decoded bytes.
  if (WantsWhole(c) && AcceptsGzip(c.request().headers.Get("Accept-Encoding"))) {
    c.response().headers.Set("Accept-Ranges", "bytes");
    c.response().headers.Set("Content-Encoding", "gzip");
    c.Blob(200, ctype, std::string(f.data));
    return {};
  }
  auto plain = Gunzip(f.data);
  if (!plain) return std::move(plain).error();
  ServeBytes(c, ctype, *plain);
  return {};
}

}  // namespace

AssetTree::AssetTree(std::span<const EmbeddedFile> files) {
  // The root "" exists even with no files, so IsDir("") holds and the root can be listed.
  dirs_[""];
  for (const auto& f : files) {
    // Stores pointers into the span, so the files' storage must outlive the tree.
    files_[std::string(f.path)] = &f;
    std::string_view p = f.path;
    std::string child(BaseName(p));
    // Register the file in its directory, then each directory in its parent.
    while (true) {
      auto slash = p.rfind('/');
      // Trace for "css/app.css": "app.css" is added to "css". Then p becomes "css" and the child
      // becomes "css/", which is added to "" before the loop stops. The find check keeps each
      // directory listed once.
      std::string parent(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash));
      auto& entries = dirs_[parent];
      if (std::find(entries.begin(), entries.end(), child) == entries.end()) entries.push_back(child);
      if (parent.empty()) break;
      p = p.substr(0, slash);
      child = std::string(BaseName(p)) + "/";
    }
  }
  for (auto& [dir, entries] : dirs_) {
    // Names compare without their trailing slash, so "img/" sorts as "img" among the files.
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
      std::string_view x = a, y = b;
      if (x.ends_with('/')) x.remove_suffix(1);
      if (y.ends_with('/')) y.remove_suffix(1);
      return x < y;
    });
  }
}

// Keys carry no leading slash, matching the name AssetHandler builds.
const EmbeddedFile* AssetTree::File(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second;
}

bool AssetTree::IsDir(std::string_view path) const { return dirs_.contains(path); }

std::vector<std::string> AssetTree::List(std::string_view dir) const {
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? std::vector<std::string>() : it->second;
}

// A ".." at the root is dropped, so "/../etc" gives "/etc". Repeated slashes and "." segments
// vanish, and an empty path gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto p : parts) (out += '/') += p;
  return out.empty() ? "/" : out;
}

std::string_view TypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot that sits inside a directory name, as in "v1.2/file", yields no type.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  // The extension is lowercased, so ".PNG" matches ".png".
  std::string ext = text::ToLower(name.substr(dot));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view() : it->second;
}

std::string_view SniffType(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r' || data[i] == '\f')) ++i;
  std::string_view text = data.substr(i);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                               "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                               "<!--"};
  for (auto sig : kHtml) {
    // A signature must be followed by a space or '>', so "<body>" matches regardless of case but
    // "<BRAND" does not. Text no longer than the signature is skipped.
    if (text.size() <= sig.size() || !text::EqualFold(text.substr(0, sig.size()), sig)) continue;
    char next = text[sig.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view sig;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  static constexpr Magic kMagic[] = {
      {"%PDF-"sv, "application/pdf"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  };
  for (const auto& m : kMagic)
    if (data.starts_with(m.sig)) return m.type;
  // Requires "RIFF" at offset 0 and "WEBPVP" at offset 8.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (unsigned char ch : data) {
    // Tab, LF, FF, CR and 0x1B are the only bytes below 0x20 that still count as text. The whole
    // of data is scanned.
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Handler AssetHandler(const AssetTree& tree) {
  // The tree is captured by reference and must outlive the handler.
  return [&tree](Context& c) -> Status {
    std::string upath = c.request().path;
    if (!upath.starts_with('/')) upath.insert(upath.begin(), '/');
    // Any path ending in "/index.html" redirects to "./", the directory that holds it.
    if (upath.ends_with("/index.html")) {
      Redirect(c, "./");
      return Status();
    }
    // CleanPath always starts with "/", so dropping it gives the tree key; the root becomes "".
    std::string name = CleanPath(upath).substr(1);
    if (const EmbeddedFile* f = tree.File(name)) {
      if (upath.ends_with('/')) {
        // Example: "/a.css/" redirects to "../a.css".
        Redirect(c, "../" + std::string(BaseName(upath)));
        return Status();
      }
      return ServeFile(c, *f);
    }
    if (!tree.IsDir(name)) {
      PlainError(c, 404, "404 page not found");
      return Status();
    }
    if (!upath.ends_with('/')) {
      // Example: "/css" redirects to "css/", which resolves against the parent directory.
      Redirect(c, std::string(BaseName(upath)) + "/");
      return Status();
    }
    // The root's index key is "index.html", since an empty name needs no prefix.
    if (const EmbeddedFile* index = tree.File(name.empty() ? "index.html" : name + "/index.html")) {
      return ServeFile(c, *index);
    }
    Listing(c, tree, name);
    return Status();
  };
}

}  // namespace wgbox::web
