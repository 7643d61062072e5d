/*
 * Keeps routes sorted most specific first. Add splits each pattern into typed segments and inserts
 * it into that order. Find walks the list with MatchRoute and answers with the first route whose
 * path matches and which has the method. When no route matches the path it answers 404; when
 * routes match but none has the method, it answers 405, or 204 for OPTIONS, with an Allow list.
 */
#include "web/router.h"

#include <algorithm>
#include <array>

namespace wgbox::web {
namespace {

constexpr std::array<std::string_view, 10> kMethodOrder = {
    "CONNECT", "DELETE", "GET", "HEAD", "PATCH", "POST", "PROPFIND", "PUT", "TRACE", "REPORT"};

}  // namespace

// Registering the same pattern again adds or replaces only that method's handler and Exec on the
// existing route, which keeps its place in the order.
void Router::Add(std::string_view method, std::string_view pattern, Handler handler, Exec exec) {
  for (auto& r : routes_) {
    if (r.pattern == pattern) {
      std::erase_if(r.methods, [&](const MethodHandler& m) { return m.method == method; });
      r.methods.push_back({std::string(method), std::move(handler), exec});
      return;
    }
  }
  Route r{std::string(pattern), {}, {}};
  // Only one leading slash is dropped, so "/" yields one empty literal segment; "/a/:id" yields
  // Literal "a" then RestParam "id", because a parameter in last place captures slashes too.
  std::string_view rest = pattern.substr(pattern.starts_with('/') ? 1 : 0);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "*") {
      r.segments.push_back({Kind::CatchAll, "*"});
    } else if (seg.starts_with(':')) {
      r.segments.push_back({slash == std::string_view::npos ? Kind::RestParam : Kind::Param,
                            std::string(seg.substr(1))});
    } else {
      r.segments.push_back({Kind::Literal, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  r.methods.push_back({std::string(method), std::move(handler), exec});
  // upper_bound puts the new route after every route it does not beat, so earlier registrations
  // win ties.
  auto pos = std::upper_bound(routes_.begin(), routes_.end(), r, Better);
  routes_.insert(pos, std::move(r));
}

// Compares kinds segment by segment, with Literal < Param < RestParam < CatchAll; when one route
// is a prefix of the other, the shorter sorts first.
bool Router::Better(const Route& a, const Route& b) {
  return std::lexicographical_compare(
      a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
      [](const Segment& x, const Segment& y) { return x.kind < y.kind; });
}

bool Router::MatchRoute(const Route& r, std::string_view path, Params& params) {
  std::size_t pos = path.starts_with('/') ? 1 : 0;
  bool exhausted = false;
  for (const auto& seg : r.segments) {
    if (exhausted) return false;
    // Both kinds take the rest of the path from here, slashes included, even when it is empty.
    if (seg.kind == Kind::CatchAll || seg.kind == Kind::RestParam) {
      params.emplace_back(seg.text, std::string(path.substr(pos)));
      return true;
    }
    auto slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (seg.kind == Kind::Literal) {
      if (part != seg.text) return false;
    } else {
      params.emplace_back(seg.text, std::string(part));
    }
    if (slash == std::string_view::npos)
      exhausted = true;
    else
      pos = slash + 1;
  }
  // Succeeds only if the path ran out exactly at the last segment: "/api/" does not match "/api",
  // because the empty part after the slash is left unread.
  return exhausted;
}

std::string Router::AllowList(const Route& r) {
  std::string out = "OPTIONS";
  auto has = [&](std::string_view m) {
    return std::any_of(r.methods.begin(), r.methods.end(), [&](const MethodHandler& h) { return h.method == m; });
  };
  // Known methods follow in kMethodOrder's fixed order, then any others in registration order, so
  // routes with POST and GET give "OPTIONS, GET, POST".
  for (auto m : kMethodOrder)
    if (has(m)) (out += ", ") += m;
  for (const auto& h : r.methods)
    if (std::find(kMethodOrder.begin(), kMethodOrder.end(), h.method) == kMethodOrder.end() && h.method != "OPTIONS")
      (out += ", ") += h.method;
  return out;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match out;
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    Params params;
    if (!MatchRoute(r, path, params)) continue;
    // The first route whose path matches, which is the most specific, supplies the Allow list.
    if (!best) best = &r;
    for (const auto& h : r.methods) {
      if (h.method == method) {
        out.handler = &h.handler;
        out.exec = h.exec;
        out.params = std::move(params);
        return out;
      }
    }
  }
  if (!best) {
    out.status = 404;
    return out;
  }
  out.status = method == "OPTIONS" ? 204 : 405;
  out.allow = AllowList(*best);
  return out;
}

}  // namespace wgbox::web
