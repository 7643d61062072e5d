#include "wireguard/workers.h"

namespace wgbox::wireguard {

// Below this many items the hand-off costs more than the work it spreads.
constexpr std::size_t kMinParallel = 8;

CryptoWorkers::CryptoWorkers(unsigned extra_threads) {
  for (unsigned i = 0; i < extra_threads; ++i) threads_.emplace_back([this] { Loop(); });
}

CryptoWorkers::~CryptoWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoWorkers::Work(Job& job) {
  for (std::size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.n;) job.fn(job.ctx, i);
}

void CryptoWorkers::Run(std::size_t n, void (*fn)(void*, std::size_t), void* ctx) {
  if (threads_.empty() || n < kMinParallel) {
    for (std::size_t i = 0; i < n; ++i) fn(ctx, i);
    return;
  }
  Job job{fn, ctx, n};
  {
    std::lock_guard lock(mu_);
    job_ = &job;
    ++generation_;
  }
  wake_.notify_all();
  Work(job);
  // Workers that have not picked the job up by now never will; wait for those that did.
  std::unique_lock lock(mu_);
  job_ = nullptr;
  left_.wait(lock, [&] { return job.inside == 0; });
}

void CryptoWorkers::Loop() {
  std::unique_lock lock(mu_);
  std::uint64_t seen = generation_;
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (job_ && generation_ != seen); });
    if (stop_) return;
    seen = generation_;
    Job* job = job_;
    ++job->inside;
    lock.unlock();
    Work(*job);
    lock.lock();
    if (--job->inside == 0) left_.notify_all();
  }
}

}  // namespace wgbox::wireguard
