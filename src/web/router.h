// Routes by method and path. A literal segment beats a ":param", which beats
// the catch-all "*"; a ":param" that ends a route takes the rest of the path.
// When the best match lacks the method, the next candidate that has it wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "web/context.h"

namespace wgbox::web {

using Handler = std::function<Status(Context&)>;

// Where a handler runs: on the event loop, or on the worker pool for handlers
// that block on files, netlink or locks.
enum class Exec { Loop, Blocking };

class Router {
 public:
  void Add(std::string_view method, std::string_view pattern, Handler handler, Exec exec = Exec::Loop);

  struct Match {
    const Handler* handler = nullptr;  // null: `status` says what the router answers itself
    Exec exec = Exec::Loop;
    Params params;
    int status = 0;     // 405, or 204 for OPTIONS without a route
    std::string allow;  // the Allow list for 405 and 204
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  enum class Kind { Literal, Param, RestParam, CatchAll };
  struct Segment {
    Kind kind;
    std::string text;  // literal text or parameter name
  };
  struct MethodHandler {
    std::string method;
    Handler handler;
    Exec exec;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodHandler> methods;
  };

  static bool MatchRoute(const Route& r, std::string_view path, Params& params);
  static bool Better(const Route& a, const Route& b);
  static std::string AllowList(const Route& r);

  std::vector<Route> routes_;  // kept sorted best-first; registration order breaks ties
};

}  // namespace wgbox::web
