/*
 * Parses a document just far enough to return the root element's direct children as name and text
 * pairs. Reader walks the text with one offset, pos_. SkipMisc passes the prolog, OpenTag reads
 * the root, and Children then alternates between discarding stray text and reading each child. For
 * each child, Content flattens all nested text into one string. Namespace prefixes are dropped,
 * attributes are ignored, and nothing after the root's end tag is read.
 */
#include "web/xml.h"

#include <charconv>

#include <fmt/core.h>

#include "core/utf8.h"

namespace wgbox::web {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // For "<a>x<b>1<c>2</c></b><d/></a>" the result is {("b","12"), ("d","")}; the "x" between
  // children is thrown away.
  Result<std::vector<std::pair<std::string, std::string>>> Children() {
    SkipMisc();
    auto root = OpenTag();
    if (!root) return root.error();
    std::vector<std::pair<std::string, std::string>> out;
    // A self-closed root has no children, and the rest of the document is not looked at.
    if (root->second) return out;  // <root/>
    while (true) {
      if (pos_ >= s_.size()) return Bad("unexpected end of document");
      if (s_.compare(pos_, 2, "</") == 0) {
        if (auto st = CloseTag(root->first); !st) return st.error();
        return out;
      }
      // Text, comments, CDATA and processing instructions between children go through CharData
      // into a throwaway string.
      if (s_[pos_] != '<' || Skippable()) {
        std::string ignored;
        if (auto st = CharData(ignored); !st) return st.error();
        continue;
      }
      auto child = OpenTag();
      if (!child) return child.error();
      std::string value;
      if (!child->second)
        if (auto st = Content(child->first, value); !st) return st.error();
      out.emplace_back(std::move(child->first), std::move(value));
    }
  }

 private:
  // The offset is pos_ at the moment of failure, which can already be past the offending tag.
  Error Bad(std::string_view what) const { return Error(fmt::format("xml: {} at offset {}", what, pos_)); }

  bool Skippable() const {
    return s_.compare(pos_, 4, "<!--") == 0 || s_.compare(pos_, 9, "<![CDATA[") == 0 ||
           s_.compare(pos_, 2, "<?") == 0;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }

  // Prolog, comments and a document type before the root.
  void SkipMisc() {
    while (true) {
      SkipSpace();
      std::string_view end;
      if (s_.compare(pos_, 2, "<?") == 0) end = "?>";
      else if (s_.compare(pos_, 4, "<!--") == 0) end = "-->";
      else if (s_.compare(pos_, 2, "<!") == 0) end = ">";
      else return;
      auto e = s_.find(end, pos_);
      // An unterminated construct moves pos_ to the end, so OpenTag then reports a missing
      // element.
      pos_ = e == std::string_view::npos ? s_.size() : e + end.size();
    }
  }

  // <name attr="..."> or <name/>; the bool says self-closed.
  Result<std::pair<std::string, bool>> OpenTag() {
    if (pos_ >= s_.size() || s_[pos_] != '<') return Bad("expected an element");
    // The tag ends at the first '>', and everything after the name up to it is discarded.
    auto end = s_.find('>', pos_);
    if (end == std::string_view::npos) return Bad("unterminated tag");
    std::string_view tag = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    bool self_closed = tag.ends_with('/');
    if (self_closed) tag.remove_suffix(1);
    auto name_end = tag.find_first_of(" \t\r\n");
    std::string_view name = tag.substr(0, name_end);
    if (name.empty()) return Bad("empty element name");
    // "x:item" and "item" yield the same name.
    if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    return std::pair<std::string, bool>(std::string(name), self_closed);
  }

  Status CloseTag(std::string_view name) {
    auto end = s_.find('>', pos_);
    if (end == std::string_view::npos) return Bad("unterminated tag");
    // pos_ points at "</" here, and it only moves past the end tag when the names match.
    std::string_view got = s_.substr(pos_ + 2, end - pos_ - 2);
    while (!got.empty() && (got.back() == ' ' || got.back() == '\n' || got.back() == '\t')) got.remove_suffix(1);
    // Names are compared with their prefixes stripped, so </y:b> closes <x:b>.
    if (auto colon = got.find(':'); colon != std::string_view::npos) got = got.substr(colon + 1);
    if (got != name) return Bad(fmt::format("element <{}> closed by </{}>", name, got));
    pos_ = end + 1;
    return Status();
  }

  // Text, entities, CDATA and comments up to the next element tag.
  Status CharData(std::string& out) {
    while (pos_ < s_.size()) {
      if (s_.compare(pos_, 4, "<!--") == 0) {
        auto e = s_.find("-->", pos_);
        if (e == std::string_view::npos) return Bad("unterminated comment");
        pos_ = e + 3;
      } else if (s_.compare(pos_, 9, "<![CDATA[") == 0) {
        auto e = s_.find("]]>", pos_);
        if (e == std::string_view::npos) return Bad("unterminated CDATA");
        out.append(s_.substr(pos_ + 9, e - pos_ - 9));
        pos_ = e + 3;
      } else if (s_.compare(pos_, 2, "<?") == 0) {
        auto e = s_.find("?>", pos_);
        if (e == std::string_view::npos) return Bad("unterminated instruction");
        pos_ = e + 2;
      } else if (s_[pos_] == '<') {
        // Any other '<' starts a tag, which the caller handles; pos_ stays on it.
        return Status();
      } else if (s_[pos_] == '&') {
        if (auto st = Entity(out); !st) return st;
      } else {
        out += s_[pos_++];
      }
    }
    return Status();
  }

  Status Entity(std::string& out) {
    auto semi = s_.find(';', pos_);
    if (semi == std::string_view::npos) return Bad("unterminated entity");
    std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with('#')) {
      // "&#65;" and "&#x41;" both give U+0041, appended as UTF-8. Empty digits, trailing junk and
      // values above U+10FFFF are refused.
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string_view digits = name.substr(hex ? 2 : 1);
      unsigned long cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp > 0x10FFFF)
        return Bad("invalid character reference");
      utf8::Append(out, static_cast<char32_t>(cp));
    } else {
      return Bad(fmt::format("unknown entity &{};", name));
    }
    return Status();
  }

  // The character data of an element, nested elements' text included, up to its end tag.
  Status Content(std::string_view name, std::string& out) {
    while (true) {
      if (auto st = CharData(out); !st) return st;
      if (pos_ >= s_.size()) return Bad("unexpected end of document");
      // Nested elements append into the same out through recursion, so "<b>1<c>2</c>3</b>" gives
      // "123".
      if (s_.compare(pos_, 2, "</") == 0) return CloseTag(name);
      auto nested = OpenTag();
      if (!nested) return nested.error();
      if (!nested->second)
        if (auto st = Content(nested->first, out); !st) return st;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Each call gets a fresh Reader starting at offset zero.
Result<std::vector<std::pair<std::string, std::string>>> ParseXmlChildren(std::string_view doc) {
  return Reader(doc).Children();
}

}  // namespace wgbox::web
