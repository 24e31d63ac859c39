// The one place work leaves the main thread (WorkerPool) and the one way it
// comes back (post_to_main). Nothing else in the host starts threads for
// commands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qavo {

class WorkerPool {
 public:
  // `threads` 0 picks the hardware concurrency (at least 2).
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();  // shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker thread. Returns false once the pool is stopping.
  bool submit(std::function<void()> task);

  // Stops taking tasks, finishes the queued ones (a write the page started
  // must not be lost at exit) and joins. Idempotent.
  void shutdown();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// Runs `fn` on the main thread's GLib main context (the window's event loop)
// at its next iteration. Safe to call from any thread, including the main one.
// Tasks run in the order they were posted.
void post_to_main(std::function<void()> fn);

}  // namespace qavo
