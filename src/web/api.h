// The JSON API: version, language, login and logout, and the client routes
// over the interface's peer operations.
#pragma once

#include "config/config.h"
#include "web/router.h"

namespace wgbox::wg {
class WgIface;
}

namespace wgbox::web {

// Registers the session routes and the client routes. Both arguments are
// borrowed for the life of the router.
void RegisterApi(Router& r, const config::Config& cfg, wg::WgIface& iface);

}  // namespace wgbox::web
