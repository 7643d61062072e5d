// Firewall rule commands (iptables / ip6tables) run as child processes, one at
// a time, with argument vectors: nothing passes through a shell.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace wgbox::wg {

struct Rule {
  std::string table;
  std::string chain;
  std::vector<std::string> args;
};

// The rules that open the host for the tunnel, in insertion (and deletion) order:
// forward-in, forward-out, masquerade, tunnel port.
std::vector<Rule> TunnelRules(const std::string& name, const std::string& device, const std::string& network,
                              int port);
// The rule that opens the web service's port; the same for iptables and ip6tables.
Rule AdminRule(int admin_port);

class RuleHandle {
 public:
  // Finds the command on the search path and learns its version from "--version".
  static Result<RuleHandle> New(const std::string& command);

  // <cmd> -t <table> -I <chain> 1 <args> [--wait]
  Status Insert(const Rule& rule) const;
  // <cmd> -t <table> -D <chain> <args> [--wait]
  Status Delete(const Rule& rule) const;

  const std::string& path() const { return path_; }
  bool waits() const { return wait_; }

 private:
  RuleHandle(std::string path, bool wait) : path_(std::move(path)), wait_(wait) {}
  Status Run(std::vector<std::string> argv) const;

  std::string path_;
  bool wait_ = false;  // 1.4.20 and later take "--wait"
};

// Runs argv[0] with the given arguments, no shell; gives the exit status and
// standard error, or an error when the process could not be run.
struct CommandResult {
  int status = 0;
  std::string out;
  std::string err;
};
Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// Looks a command up on PATH as a shell would; an error when it is not found.
Result<std::string> LookPath(const std::string& command);

}  // namespace wgbox::wg
