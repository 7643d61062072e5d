// The request pipeline shared by HTTP/1.1 and HTTP/2: failure recovery
// (outermost), the session layer, then the route's handler; an error from
// any of them becomes the message reply.
#pragma once

#include "web/http.h"
#include "web/router.h"
#include "web/session.h"

namespace wgbox::web {

class App {
 public:
  explicit App(SessionStore store) : store_(std::move(store)) {}

  Router& router() { return router_; }
  const SessionStore& sessions() const { return store_; }

  Router::Match Route(const Request& req) const { return router_.Find(req.method, req.path); }
  // Runs the matched handler (or the router's own answer) behind recovery and
  // the session layer. Safe to call from several threads at once.
  void Run(const Router::Match& m, const Request& req, Response& res) const;
  // Route and Run in one, on the calling thread.
  Response Handle(const Request& req) const;

 private:
  Router router_;
  SessionStore store_;
};

// At most `max` bytes of the calling thread's stack, one frame a line;
// empty where the platform offers no backtrace.
std::string CaptureTrace(std::size_t max);

}  // namespace wgbox::web
