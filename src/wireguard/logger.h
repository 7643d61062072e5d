// The device's logger: a prefix and a level, silent to print nothing.
#pragma once

#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/log.h"

namespace wgbox::wireguard {

struct Logger {
  enum class Level { kSilent, kError, kVerbose };
  Level level = Level::kError;
  std::string prefix;

  template <class... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (level >= Level::kVerbose) log::Write(log::Level::Debug, prefix + fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (level >= Level::kError) log::Write(log::Level::Error, prefix + fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace wgbox::wireguard
