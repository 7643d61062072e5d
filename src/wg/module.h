// Kernel module probing and loading without outside tools: the module file is
// found in the host's module tree, its dependencies read from modules.dep, and
// the files handed to the kernel with finit_module.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace wgbox::wg {

enum class ModuleStatus {
  statusUnknown = 1,
  statusNotLoaded = 2,
  statusUnloading = 3,
  statusLoading = 4,
  statusLive = 5,
  statusInUse = 6,
};

struct module {
  std::string name;
  std::string path;
};

// Where module state is read from. The default is the running host's; tests
// point it at fixture trees.
struct ModuleHost {
  std::string root;                             // /lib/modules/<release>
  std::string proc_modules = "/proc/modules";
};

// Works out the module root once at process start: WG_MODULE_ROOT when set (a
// hook for tests), else /lib/modules joined with the kernel release.
void InitModuleRoot();
const std::string& getModuleRoot();
ModuleHost DefaultModuleHost();

bool WireguardModuleIsLoaded();
bool tunModuleIsLoaded();
// Asks for a "wireguard" link with an impossible MTU: only a kernel that knows
// the link kind answers EINVAL.
bool canCreateFakeWireguardInterface();

Result<bool> tryToLoadModule(const ModuleHost& host, const std::string& name);
bool isModuleEnabled(const ModuleHost& host, const std::string& name);
Result<bool> isBuiltinModule(const ModuleHost& host, const std::string& name);
Result<ModuleStatus> moduleStatus(const ModuleHost& host, const std::string& name);
// The first file named after the module in a depth-first, lexical walk; empty when none.
Result<std::string> getModulePath(const ModuleHost& host, const std::string& name);
Result<std::vector<module>> getModuleDependencies(const ModuleHost& host, const std::string& name);
Status loadModuleWithDependencies(const ModuleHost& host, const std::string& name, const std::string& path);
Status loadModule(const ModuleHost& host, const std::string& name, const std::string& path);

std::string pathToName(const std::string& path);
std::string cleanName(const std::string& text);

}  // namespace wgbox::wg
