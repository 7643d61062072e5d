#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace wgbox::crypto {

// Fills buf from the kernel's CSPRNG (getrandom, blocking until seeded).
Status RandomBytes(std::uint8_t* buf, std::size_t len);

// A random version-4 UUID (RFC 4122 variant) in its 36-character lower-case
// form; the random source's error when it fails.
Result<std::string> NewUUID();

}  // namespace wgbox::crypto
