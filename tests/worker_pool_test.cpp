// What these tests catch: command work that comes back to the main thread on
// another thread or out of order, a write queued just before exit that is
// dropped by the shutdown, and a pool that takes work after it stopped.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/worker_pool.h"

namespace qavo {
namespace {

TEST(PostToMain, RunsOnTheMainThreadInPostOrder) {
  const std::thread::id main_id = std::this_thread::get_id();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<int> order;
  bool all_on_main = true;
  constexpr int kCount = 200;
  std::thread worker([&] {
    for (int i = 0; i < kCount; ++i) {
      post_to_main([&, i] {
        all_on_main = all_on_main && std::this_thread::get_id() == main_id;
        order.push_back(i);
        if (i == kCount - 1) g_main_loop_quit(loop);
      });
    }
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  EXPECT_TRUE(all_on_main);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
}

TEST(PostToMain, PostedFromTheMainThreadWaitsForTheNextIteration) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::string> seen;
  post_to_main([&] {
    post_to_main([&] {
      seen.push_back("inner");
      g_main_loop_quit(loop);
    });
    seen.push_back("outer");
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(WorkerPoolTest, ShutdownFinishesQueuedWorkAndRefusesNewWork) {
  std::atomic<int> done{0};
  WorkerPool pool(2);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      std::this_thread::yield();
      ++done;
    }));
  }
  pool.shutdown();
  EXPECT_EQ(done.load(), 50);
  EXPECT_FALSE(pool.submit([&] { ++done; }));
  pool.shutdown();  // idempotent
  EXPECT_EQ(done.load(), 50);
}

TEST(WorkerPoolTest, RunsOffTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  {
    WorkerPool pool(1);
    pool.submit([&] { elsewhere = std::this_thread::get_id() != caller; });
  }
  EXPECT_TRUE(elsewhere.load());
}

}  // namespace
}  // namespace qavo
