/*
 * Decides whether the WireGuard and TUN kernel features are available and, when they are not,
 * loads their modules without outside tools. InitModuleRoot fixes the module tree once in shared
 * state that DefaultModuleHost hands to every probe, so it must run before anything uses the
 * default host. tryToLoadModule checks modules.builtin and /proc/modules, walks the tree for the
 * module file, reads its dependencies from modules.dep and passes each file to the kernel,
 * dependencies first. Names are compared in their pathToName form, so paths, suffixes and hyphens
 * all reduce to one spelling.
 */
#include "wg/module.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include <fmt/core.h>

#include "core/file.h"
#include "core/log.h"
#include "net/rtlink.h"

namespace wgbox::wg {
namespace {

// finit_module flag (Linux 6.4+): the kernel decompresses the file itself.
constexpr int kModuleInitCompressedFile = 4;
// The length limit is checked before a trailing carriage return is dropped.
constexpr std::size_t kMaxLine = 64 * 1024;

// Stays empty until InitModuleRoot runs; with an empty root, Join leaves every path relative to
// the working directory.
std::string g_module_root;

// Splits a file into lines as a line scanner does: "\n" ends a line, a "\r"
// before it is dropped, and a line over 64 KiB is an error.
Result<std::vector<std::string>> ReadLines(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::move(data).error();
  std::vector<std::string> lines;
  std::string_view rest = *data;
  // Text without a final newline still gives its last line, and a final newline adds no empty
  // line: "a", CR, LF, "b", LF gives the lines "a" and "b".
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLine) return Error(fmt::format("reading {}: line too long", path));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return lines;
}

// Splits on blanks and on the controls from tab to carriage return, dropping empty runs: two
// blanks, "a", a tab, "b" and a blank give the fields "a" and "b".
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// An empty root leaves rel as it is, and a root that already ends in a slash gets no second one:
// "/m/" and "x" give "/m/x".
std::string Join(const std::string& root, const std::string& rel) {
  if (root.empty()) return rel;
  return root.back() == '/' ? root + rel : root + "/" + rel;
}

// Depth first, entries in lexical order, symbolic links not followed, errors skipped.
bool Walk(const std::string& dir, const std::function<bool(const std::string&)>& visit_file) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened counts as finished, and the walk goes on with its siblings.
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = Join(dir, n);
    struct stat st {};
    // lstat rather than stat, so a link to a directory is neither entered nor visited as a file;
    // an entry that cannot be examined is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A true from below ends the whole walk at once.
      if (Walk(path, visit_file)) return true;
    } else if (S_ISREG(st.st_mode) && visit_file(path)) {
      return true;
    }
  }
  return false;
}

// Only the last suffix counts: "wireguard.ko.zst" matches, "wireguard.ko" does not.
bool Compressed(const std::string& path) {
  for (const char* ext : {".xz", ".zst", ".gz"}) {
    std::string_view e(ext);
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

}  // namespace

// An empty WG_MODULE_ROOT counts as unset; a failing uname ends the process, since no default root
// can be formed.
void InitModuleRoot() {
  if (const char* over = std::getenv("WG_MODULE_ROOT"); over && *over) {
    g_module_root = over;
    return;
  }
  utsname u{};
  if (::uname(&u) != 0) log::Fatalf("uname: {}", ErrnoText(errno));
  g_module_root = std::string("/lib/modules/") + u.release;
}

const std::string& getModuleRoot() { return g_module_root; }

// proc_modules keeps its default, so only the root comes from the shared state.
ModuleHost DefaultModuleHost() { return ModuleHost{.root = g_module_root}; }

// Trims the same whitespace Fields splits on and turns hyphens into underscores: " nf-nat "
// becomes "nf_nat".
std::string cleanName(const std::string& text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  std::string out = text.substr(b, e - b);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Keeps the text after the last slash, then cuts at the last dot again and again, which ends at
// the first dot: "kernel/net/wireguard/wireguard.ko.zst" becomes "wireguard.ko" and then
// "wireguard". A modules.dep key such as "wireguard.ko:" gives the same name.
std::string pathToName(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  for (auto dot = base.rfind('.'); dot != std::string::npos; dot = base.rfind('.')) base.resize(dot);
  return cleanName(base);
}

bool canCreateFakeWireguardInterface() {
  auto st = net::LinkAdd("mustnotexist", "wireguard", 2147483647u);
  // Only an EINVAL error counts; any other error, or success, gives false.
  return !st && st.error().code == EINVAL;
}

// An unreadable modules.builtin is an error; each line is a path compared in its pathToName form.
Result<bool> isBuiltinModule(const ModuleHost& host, const std::string& name) {
  auto lines = ReadLines(Join(host.root, "modules.builtin"));
  if (!lines) return std::move(lines).error();
  for (const auto& line : *lines)
    if (pathToName(line) == name) return true;
  return false;
}

// Lines read as name, size, use count, dependencies and state: "wireguard 118784 0 - Live 0x0"
// gives statusLive. A nonzero use count gives statusInUse whatever the state, while a short line,
// an unknown state or no matching line gives statusNotLoaded.
Result<ModuleStatus> moduleStatus(const ModuleHost& host, const std::string& name) {
  auto lines = ReadLines(host.proc_modules);
  if (!lines) return std::move(lines).error();
  for (const auto& line : *lines) {
    auto f = Fields(line);
    if (f.empty() || f[0] != name) continue;
    if (f.size() < 5) return ModuleStatus::statusNotLoaded;
    if (f[2] != "0") return ModuleStatus::statusInUse;
    if (f[4] == "Live") return ModuleStatus::statusLive;
    if (f[4] == "Loading") return ModuleStatus::statusLoading;
    if (f[4] == "Unloading") return ModuleStatus::statusUnloading;
    return ModuleStatus::statusNotLoaded;
  }
  return ModuleStatus::statusNotLoaded;
}

// Both lookups run, and an error from either counts as not enabled. Being built in wins; otherwise
// statusLoading, statusLive and statusInUse count, by the enum's numeric order.
bool isModuleEnabled(const ModuleHost& host, const std::string& name) {
  auto builtin = isBuiltinModule(host, name);
  auto status = moduleStatus(host, name);
  if (builtin && *builtin) return true;
  return status && *status >= ModuleStatus::statusLoading;
}

// Never an error: a missing or unreadable tree gives an empty string, which tryToLoadModule reads
// as no module file.
Result<std::string> getModulePath(const ModuleHost& host, const std::string& name) {
  std::string found;
  Walk(host.root, [&](const std::string& path) {
    if (pathToName(path) != name) return false;
    found = path;
    return true;
  });
  return found;
}

// The dependencies are the fields of the first modules.dep line whose key names the module, in
// listed order and joined to the root, with the module's own entry left out. If no line names it,
// the result is an error.
Result<std::vector<module>> getModuleDependencies(const ModuleHost& host, const std::string& name) {
  auto lines = ReadLines(Join(host.root, "modules.dep"));
  if (!lines) return std::move(lines).error();
  for (const auto& line : *lines) {
    auto f = Fields(line);
    if (f.empty()) continue;
    std::string first = f[0];
    if (!first.empty() && first.back() == ':') first.pop_back();
    if (pathToName(first) != name) continue;
    std::vector<module> deps;
    for (const auto& field : f) {
      std::string dep_name = pathToName(field);
      if (dep_name != name) deps.push_back({dep_name, Join(host.root, field)});
    }
    return deps;
  }
  return Error("module not found");
}

Status loadModule(const ModuleHost& host, const std::string& name, const std::string& path) {
  auto status = moduleStatus(host, name);
  if (!status) return std::move(status).error();
  // A module that is already loading, live or in use counts as loaded, and its file is not opened.
  if (*status >= ModuleStatus::statusLoading) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  Status result;
  // A compressed file can only load if the kernel decompresses it; say so.
  int flags = Compressed(path) ? kModuleInitCompressedFile : 0;
  if (::syscall(SYS_finit_module, fd, "", flags) != 0) {
    int err = errno;
    // Only when finit_module does not exist is the whole file read and passed to init_module.
    if (err == ENOSYS) {
      auto data = ReadFile(path);
      if (!data) result = std::move(data).error();
      else if (::syscall(SYS_init_module, data->data(), data->size(), "") != 0)
        result = Error::FromErrno(errno);
    } else {
      result = Error::FromErrno(err);
    }
  }
  // Reached on every path after a successful open; a close failure is only logged.
  if (::close(fd) != 0) log::Errorf("failed closing {} file, {}", path, ErrnoText(errno));
  return result;
}

// Dependencies load one at a time in modules.dep order, and the first failure stops the chain
// before the module itself is tried. That failure returns a message naming the modules in place of
// the underlying error.
Status loadModuleWithDependencies(const ModuleHost& host, const std::string& name, const std::string& path) {
  auto deps = getModuleDependencies(host, name);
  if (!deps) return Error(fmt::format("couldn't load list of module {} dependecies", name));
  for (const auto& dep : *deps)
    if (!loadModule(host, dep.name, dep.path))
      return Error(fmt::format("couldn't load dependecy module {} for {}", dep.name, name));
  return loadModule(host, name, path);
}

// true when the module is already enabled or loads now, false when the tree holds no file for it,
// and an error when lookup or loading fails.
Result<bool> tryToLoadModule(const ModuleHost& host, const std::string& name) {
  if (isModuleEnabled(host, name)) return true;
  auto path = getModulePath(host, name);
  if (!path) return Error(fmt::format("couldn't find module path for {}, error: {}", name, path.error().message));
  if (path->empty()) return false;
  log::Infof("trying to load {} module", name);
  if (Status st = loadModuleWithDependencies(host, name, *path); !st)
    return Error(fmt::format("couldn't load {} module, error: {}", name, st.error().message));
  return true;
}

// The probe runs first, so the tree is searched only when the kernel does not know the link kind;
// a load error is logged and reported as false.
bool WireguardModuleIsLoaded() {
  if (canCreateFakeWireguardInterface()) return true;
  auto loaded = tryToLoadModule(DefaultModuleHost(), "wireguard");
  if (!loaded) {
    log::Infof("{}", loaded.error().message);
    return false;
  }
  return *loaded;
}

// An existing /dev/net/tun node is enough; otherwise the tun module is loaded, and a load error is
// logged and reported as false.
bool tunModuleIsLoaded() {
  struct stat st {};
  if (::stat("/dev/net/tun", &st) == 0) return true;
  log::Infof("couldn't access device /dev/net/tun, stat error: {}, will attempt to load tun module, if running on "
             "container add flag --cap-add=NET_ADMIN",
             Error::FromErrno(errno, "stat /dev/net/tun").message);
  auto loaded = tryToLoadModule(DefaultModuleHost(), "tun");
  if (!loaded) {
    log::Errorf("unable to find or load tun module, got error: {}", loaded.error().message);
    return false;
  }
  return *loaded;
}

}  // namespace wgbox::wg
