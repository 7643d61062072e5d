/*
 * Inflates a gzip member with zlib into a string of bounded size, and reads an Accept-Encoding
 * value to learn whether a client takes gzip.
 */
#include "web/gzip.h"

#include <zlib.h>

#include <optional>

#include "core/text.h"

namespace wgbox::web {

Result<std::string> Gunzip(std::string_view member, std::size_t limit) {
  z_stream zs{};
  // 16 + window bits: a gzip header and trailer around the deflate stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("gunzip: out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Inflates in 16 KiB steps until the stream ends, zlib reports an error, or the output reaches
  // the limit. A buffer error with no input left means the member stopped short and ends the loop.
  while (rc == Z_OK && out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Reaching the limit returns the first `limit` bytes as success, without checking the rest of
  // the stream or its trailer.
  if (out.size() >= limit) {
    out.resize(limit);
    return out;
  }
  if (rc != Z_STREAM_END) return Error("gunzip: corrupt or truncated data");
  return out;
}

bool AcceptsGzip(std::string_view header) {
  std::optional<bool> gzip, any;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = element.find(';');
    std::string coding = text::ToLower(text::Trim(element.substr(0, semi)));
    bool wanted = true;
    // Only the q parameter counts and other parameters are skipped: "q=0" and "q=0.000" refuse the
    // coding, while "q=0.5" or no q at all accept it.
    while (semi != std::string_view::npos) {
      element.remove_prefix(semi + 1);
      semi = element.find(';');
      std::string_view param = text::Trim(element.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // A quality of zero is "0" with up to three zero decimals.
        std::string_view q = text::Trim(param.substr(2));
        wanted = !(q.starts_with('0') && q.find_first_not_of("0.", 1) == std::string_view::npos);
      }
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = wanted;
    else if (coding == "*") any = wanted;
  }
  // An explicit gzip or x-gzip entry wins over "*" whatever their order. A later entry for the
  // same coding overwrites an earlier one. With neither present, gzip is not accepted.
  return gzip.value_or(any.value_or(false));
}

}  // namespace wgbox::web
