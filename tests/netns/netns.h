// Throwaway network namespaces for tests that touch the kernel's networking.
// Each namespace is named uniquely per process and removed when it goes away.
#pragma once

#include <functional>
#include <string>

namespace wgbox::testing {

// Runs a shell command line; returns its exit status. Output goes to the test log.
int Sh(const std::string& cmd);
// Runs a command line and returns its standard output.
std::string ShOut(const std::string& cmd);

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a command line through the shell, capturing both output streams.
Captured Capture(const std::string& cmd);

class Netns {
 public:
  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // "ip netns exec <name> <cmd>" with the exit status; failures are reported by the caller.
  int Exec(const std::string& cmd) const;
  std::string ExecOut(const std::string& cmd) const;
  // Runs fn on a thread that has entered this namespace; sockets it opens live there.
  void Run(const std::function<void()>& fn) const;

 private:
  std::string name_;
};

}  // namespace wgbox::testing
