/*
 * Runs one matched request inside a Context that holds the session store and the route's
 * parameters. A failed Status from the handler or the router becomes a message reply. Any
 * exception is logged with a backtrace and answered the same way. CaptureTrace builds that
 * backtrace through execinfo, where the header exists.
 */
#include "web/app.h"

#include <exception>

#include <fmt/core.h>

#include "web/weblog.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define WGBOX_HAVE_BACKTRACE 1
#endif

namespace wgbox::web {
namespace {

constexpr std::size_t kTraceBytes = 4096;

void Recover(Context& c, std::string_view what) {
  weblog::Write(weblog::Level::Print, fmt::format("[PANIC RECOVER] {} {}\n", what, CaptureTrace(kTraceBytes)));
  MessageReply(c, Error(std::string(what)));
}

}  // namespace

std::string CaptureTrace(std::size_t max) {
  std::string out;
#ifdef WGBOX_HAVE_BACKTRACE
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  if (!names) return out;
  for (int i = 0; i < n; ++i) {
    std::string_view line = names[i];
    // Stops at the first frame that would pass max, so only whole lines are kept, innermost frames
    // first.
    if (out.size() + line.size() + 1 > max) break;
    out += line;
    out += '\n';
  }
  std::free(names);
#else
  (void)max;
#endif
  return out;
}

void App::Run(const Router::Match& m, const Request& req, Response& res) const {
  // The per-request session cache lives in the context and ends with it.
  Context c(req, res, store_, m.params);
  try {
    Status st;
    if (m.handler) {
      st = (*m.handler)(c);
    } else if (m.status == 204) {
      res.headers.Set("Allow", m.allow);
      c.NoContent(204);
    } else {
      if (!m.allow.empty()) res.headers.Set("Allow", m.allow);
      st = HttpError(m.status);
    }
    if (!st) MessageReply(c, st.error());
  } catch (const std::exception& e) {
    Recover(c, e.what());
  } catch (...) {
    Recover(c, "unknown fault");
  }
}

Response App::Handle(const Request& req) const {
  Response res;
  Run(Route(req), req, res);
  return res;
}

}  // namespace wgbox::web
