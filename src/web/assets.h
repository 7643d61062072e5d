// The page files compiled into the executable and the static file handler
// over them.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

namespace wgbox::web {

struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root: "index.html", "js/app.js"
  std::string_view data;  // one gzip member when gzipped
  bool gzipped = false;
};

// The "www" tree, every file gzipped; defined by the generated source of the build.
std::span<const EmbeddedFile> WwwFiles();

// A read-only directory tree over embedded files.
class AssetTree {
 public:
  explicit AssetTree(std::span<const EmbeddedFile> files);

  // Paths are relative to the root without a leading "/"; "" is the root.
  const EmbeddedFile* File(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // Entry names of a directory, sorted; sub-directories end in "/".
  std::vector<std::string> List(std::string_view dir) const;

 private:
  std::map<std::string, const EmbeddedFile*, std::less<>> files_;
  std::map<std::string, std::vector<std::string>, std::less<>> dirs_;
};

// GET handler for every path that no API route takes. The tree must outlive it.
Handler AssetHandler(const AssetTree& tree);

// path.Clean over a rooted path: resolves "." and "..", collapses slashes.
std::string CleanPath(std::string_view path);
// Type by extension, "" when the extension has none.
std::string_view TypeByExtension(std::string_view name);
// Type sniffed from the first bytes of the content.
std::string_view SniffType(std::string_view data);

}  // namespace wgbox::web
