#include "comm/compress_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "comm/compression_settings.h"

namespace lorvik::comm {
namespace {

// Set on the pool's own threads: a body that waits for the pool could
// otherwise wait for itself.
thread_local bool t_on_pool_thread = false;

// One call of run_on_compress_pool. Lives on the caller's stack; every field
// but `stop` is guarded by Pool::mu_. The job leaves the queue when its last
// index is claimed, so no worker can reach it after the caller returns.
struct Job {
  const std::function<bool(size_t)>* body;
  size_t n;
  size_t next = 0;
  size_t finished = 0;
  std::atomic<bool> stop{false};
  std::condition_variable done;
};

class Pool {
 public:
  explicit Pool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      try {
        std::thread t([this] { work(); });
        std::string name = "compress-" + std::to_string(i);
        pthread_setname_np(t.native_handle(), name.c_str());
        t.detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;  // keep the threads that did start
      }
    }
  }

  size_t threads() const { return threads_; }

  void run(Job& job) {
    std::unique_lock lk(mu_);
    queue_.push_back(&job);
    if (job.n == 1) {
      work_cv_.notify_one();
    } else {
      work_cv_.notify_all();
    }
    job.done.wait(lk, [&] { return job.finished == job.n; });
  }

 private:
  void work() {
    t_on_pool_thread = true;
    std::unique_lock lk(mu_);
    for (;;) {
      work_cv_.wait(lk, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      size_t i = job->next++;
      if (job->next == job->n) queue_.pop_front();
      lk.unlock();
      if (!job->stop.load(std::memory_order_relaxed) && !(*job->body)(i)) {
        job->stop.store(true, std::memory_order_relaxed);
      }
      lk.lock();
      if (++job->finished == job->n) job->done.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<Job*> queue_;
  size_t threads_ = 0;
};

Pool& pool() {
  // Intentionally leaked: detached workers may still be parked on it at exit.
  static Pool* p = new Pool(get_compress_threads());
  return *p;
}

}  // namespace

size_t get_compress_threads() {
  size_t n = compression_settings().compress_threads;
  if (n == 0) {
    n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
  }
  return n;
}

bool on_compress_pool_thread() { return t_on_pool_thread; }

Status run_on_compress_pool(size_t n, const std::function<bool(size_t)>& body) {
  if (n == 0) return {};
  Pool& p = pool();
  if (p.threads() == 0) return Error(kPoolCreateFailed);
  Job job;
  job.body = &body;
  job.n = n;
  p.run(job);
  return {};
}

}  // namespace lorvik::comm
