// A small fork-join pool for the data path's crypto: the thread that read a
// batch seals or opens it together with the workers, so one busy direction
// uses more than one core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace wgbox::wireguard {

class CryptoWorkers {
 public:
  // extra_threads besides the caller; 0 runs every call on the caller.
  explicit CryptoWorkers(unsigned extra_threads);
  ~CryptoWorkers();
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;

  // Calls f(i) for every i < n and returns when all calls returned. One caller at a time.
  template <class F>
  void ForEach(std::size_t n, F& f) {
    Run(n, [](void* ctx, std::size_t i) { (*static_cast<F*>(ctx))(i); }, &f);
  }

 private:
  struct Job {
    void (*fn)(void*, std::size_t);
    void* ctx;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    int inside = 0;  // workers on this job; guarded by mu_
  };
  void Run(std::size_t n, void (*fn)(void*, std::size_t), void* ctx);
  void Loop();
  static void Work(Job& job);

  std::mutex mu_;
  std::condition_variable wake_, left_;
  Job* job_ = nullptr;         // guarded by mu_
  std::uint64_t generation_ = 0;  // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace wgbox::wireguard
