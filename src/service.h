// The service run after the start-up checks: the interface object, its
// bring-up, the termination-signal watcher and the web service.
#pragma once

#include "config/config.h"

namespace wgbox {

// Returns the process's exit status for the ways the run ends in the main
// flow; a termination signal ends the process from the watcher instead.
int RunService(const config::Config& cfg);

}  // namespace wgbox
