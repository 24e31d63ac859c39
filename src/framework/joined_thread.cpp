/*
 * Hands a job on the caller's stack to one pthread and blocks until that thread ends, so the job
 * outlives every use of it.
 */
#include "framework/joined_thread.h"

#include <pthread.h>

#include <cstring>

namespace qavo {

Result<void> run_joined_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> body) {
  struct Job {
    std::string name;
    std::function<void()> body;
    bool threw = false;
  } job{name.substr(0, 15), std::move(body)};  // the kernel keeps 15 characters

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return make_error("unable to create thread with " + std::to_string(stack_bytes >> 20) +
                      "MiB stack: " + std::strerror(rc));
  }
  // A refused size stays in rc, so creation is skipped but the attributes are still destroyed
  // before the error is returned.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* j = static_cast<Job*>(arg);
          pthread_setname_np(pthread_self(), j->name.c_str());
          // An exception leaving the thread's start function would end the whole program, so it is
          // reduced to a flag.
          try {
            j->body();
          } catch (...) {
            j->threw = true;
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return make_error("unable to create thread with " + std::to_string(stack_bytes >> 20) +
                      "MiB stack: " + std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  // The join orders the thread's write of the flag before this read, so no lock is needed.
  if (job.threw) return make_error("the thread ended abnormally");
  return {};
}

}  // namespace qavo
