// wgbox: command line, start-up checks, service run and shutdown. The only
// place that may end the process on an error.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "config/config.h"
#include "core/log.h"
#include "core/progdir.h"
#include "service.h"
#include "wg/module.h"

using namespace wgbox;

int main(int argc, char** argv) {
  InitProgramDir(argc > 0 ? argv[0] : nullptr);
  wg::InitModuleRoot();

  // The program name is left out of args; with argc 0 the vector is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Usage and version return before the root check, so they also work for an unprivileged user.
  switch (cli::Scan(args)) {
    case cli::Action::Usage: {
      std::string text = cli::UsageText(InvokedDir(argc > 0 ? argv[0] : ""));
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    case cli::Action::Version:
      std::printf("%s\n", config::kVersion);
      return 0;
    case cli::Action::Run:
      break;
  }

  // The root check comes before the configuration is loaded or created.
  if (::geteuid() != 0) log::Fatal("请以root身份运行!");

  auto cfg = config::LoadOrCreate();
  if (!cfg) log::Fatalf("无法加载或创建配置： {}", cfg.error().message);

  // The level named in the configuration takes effect only from here on; a name that does not
  // parse stops start-up.
  auto level = log::ParseLevel(cfg->LogLevel);
  if (!level) log::Fatalf("无法解析日志级别： {}", level.error().message);
  log::SetLevel(*level);

  // RunService's return value becomes the exit status.
  return RunService(*cfg);
}
