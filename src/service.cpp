#include "service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/log.h"
#include "web/api.h"
#include "web/server.h"
#include "wg/wg_iface.h"

namespace wgbox {
namespace {

// Self-pipe between the signal handler and the watcher thread; the watcher
// acts on the first signal only.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Until this runs the termination signals keep their default effect, so a
// signal during bring-up ends the process without teardown.
void StartSignalWatcher(wg::WgIface& iface) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) log::Fatalf("signal pipe: {}", ErrnoText(errno));
  // The reading end blocks; only the handler's end must never block.
  ::fcntl(g_signal_pipe[0], F_SETFL, 0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGTSTP}) ::sigaction(sig, &sa, nullptr);
  std::thread([&iface] {
    unsigned char b;
    while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    log::Infof("收到关机信号");
    (void)iface.Close();
    std::fflush(nullptr);
    ::_exit(1);
  }).detach();
}

}  // namespace

int RunService(const config::Config& cfg) {
  auto created = wg::WgIface::New(cfg);
  if (!created) log::Fatalf("未能初始化wireguard： {}", created.error().message);
  wg::WgIface& iface = **created;
  // From here every end of this flow closes the interface exactly once.
  struct Teardown {
    wg::WgIface& iface;
    ~Teardown() { (void)iface.Close(); }
  } teardown{iface};

  if (Status st = iface.Create(); !st) {
    log::Errorf("未能创建wireguard： {}", st.error().message);
    return 0;
  }
  StartSignalWatcher(iface);
  Error err = web::Serve(cfg, [&](web::Router& r) { web::RegisterApi(r, cfg, iface); });
  log::Errorf("网络服务器失败： {}", err.message);
  return 0;
}

}  // namespace wgbox
