/*
 * Finds the directory of the running executable once and keeps it in a file-level string that
 * ProgramDir returns by reference. The string stays empty until InitProgramDir has run, and also
 * after it fails.
 */
#include "core/progdir.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "core/result.h"

namespace wgbox {
namespace {

std::string g_program_dir;

// POSIX calls rather than std::filesystem's operations, which would pull the
// file streams into a static link.
Result<std::string> ExecutablePath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // A result that fills the whole buffer may have been cut short, so only a shorter one is used.
  // Otherwise argv0 decides: an absolute argv0 is used as given, and a relative one is joined to
  // the working directory.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  if (argv0 == nullptr || *argv0 == '\0') return Error::FromErrno(ENOENT, "executable path");
  if (*argv0 == '/') return std::string(argv0);
  if (::getcwd(buf, sizeof buf) == nullptr) return Error::FromErrno(errno, "getcwd");
  return std::string(buf) + "/" + argv0;
}

}  // namespace

void InitProgramDir(const char* argv0) {
  auto path = ExecutablePath(argv0);
  if (!path) {
    std::printf("无法获取可执行文件路径：%s\n", path.error().message.c_str());
    g_program_dir.clear();
    return;
  }
  // "/opt/app/run" gives "/opt/app/", and "/run" gives "/", because a slash is added only when one
  // is missing.
  auto dir = std::filesystem::path(*path).lexically_normal().parent_path().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  g_program_dir = dir;
}

const std::string& ProgramDir() { return g_program_dir; }

std::string InvokedDir(const std::string& argv0) {
  // "bin/tool" gives "bin", "/tool" gives "/", and "tool" gives ".".
  auto slash = argv0.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return argv0.substr(0, slash);
}

}  // namespace wgbox
