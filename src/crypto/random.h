#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace wgbox::crypto {

// Fills buf from the kernel's CSPRNG (getrandom, blocking until seeded).
Status RandomBytes(std::uint8_t* buf, std::size_t len);

}  // namespace wgbox::crypto
