/*
 * Whole-file I/O on raw POSIX descriptors. Every read and write retries on EINTR, and errors carry
 * errno together with the operation and path. WriteAll is the shared loop that keeps writing until
 * partial writes have covered all the data. ReplaceFile builds the replace-by-rename path on top
 * of it: temporary file, mode, write, fsync, close, rename.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wgbox {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may accept fewer bytes than asked, so the loop continues with the remainder. Empty data
  // writes nothing and succeeds.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Error::FromErrno(err, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  Status st = WriteAll(fd, data, path);
  // A close failure is reported only when the writes succeeded. Otherwise the write error is
  // returned.
  if (::close(fd) != 0 && st) return Error::FromErrno(errno, "close " + path);
  return st;
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat old {};
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits of the existing file and
  // drops its type bits.
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  // The temporary file sits in the same directory as the target, since rename cannot move a file
  // across filesystems.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "create temporary file for " + path);
  // Every failure while the descriptor is still open goes through fail. It closes the descriptor
  // and unlinks the temporary file, so no partial file is left beside the target.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // mkostemp creates 0600; set the final mode ourselves, ignoring the umask as chmod does.
  if (::fchmod(fd, mode) != 0) return fail(Error::FromErrno(errno, "chmod " + tmp));
  if (Status st = WriteAll(fd, data, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(Error::FromErrno(errno, "sync " + tmp));
  // After close the descriptor is gone, whatever close returned, so these paths unlink directly
  // instead of calling fail.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(err, "close " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(err, "rename " + tmp);
  }
  return {};
}

}  // namespace wgbox
