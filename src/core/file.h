// Whole-file reads and writes. Errors keep the errno so that callers can tell
// a missing file (ENOENT) from other failures.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/result.h"

namespace wgbox {

Result<std::string> ReadFile(const std::string& path);
// Creates the file with `mode` (the umask applies) or truncates it, then writes in place.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes a temporary file beside `path`, syncs it and renames it over `path`:
// a crash leaves the old content or the new, never a torn file. An existing
// file's mode is kept; a new file gets `mode`.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace wgbox
