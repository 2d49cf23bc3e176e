#include "platform/pictures/two_threads.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace {

// Below this many pixels a second thread costs more than it saves.
constexpr std::int64_t kPixelsWorthTwoThreads = 64 * 1024;

// One helper thread, started on first use and kept until its owner thread
// ends: each calling thread (requests, the writer) has its own, so that
// they never wait on each other's.
class Helper {
public:
  ~Helper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void run(two_threads::Job job, const void* context, int split, int count) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    job_ = job;
    context_ = context;
    end_ = split;
    failure_ = nullptr;
    lock.unlock();
    wake_.notify_all();
    std::exception_ptr own;
    try {
      job(context, split, count);
    } catch (...) {
      own = std::current_exception();
    }
    lock.lock();
    done_.wait(lock, [this] { return job_ == nullptr; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (own) std::rethrow_exception(own);
  }

private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      const two_threads::Job job = job_;
      const void* context = context_;
      const int end = end_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        job(context, 0, end);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      job_ = nullptr;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  two_threads::Job job_ = nullptr;
  const void* context_ = nullptr;
  int end_ = 0;
  std::exception_ptr failure_;
  bool stop_ = false;
  std::thread thread_;
};

} // namespace

bool isWorthTwoThreads(std::int64_t pixels) { return pixels >= kPixelsWorthTwoThreads; }

void two_threads::run(Job job, const void* context, int split, int count) {
  thread_local Helper helper;
  helper.run(job, context, split, count);
}
