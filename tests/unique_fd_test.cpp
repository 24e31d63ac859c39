// What these tests catch: the one write loop under every file the host writes
// (data files, appended files, update packages, unpacked archives) dropping or
// repeating bytes after a short or interrupted write, or calling a refused or
// cut-short write a success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "framework/files/unique_fd.h"

namespace qavo {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return bytes;
}

// Signals without SA_RESTART make a blocked write return early: with some
// bytes taken (a short write) or with none (EINTR).
TEST(WriteAll, InterruptedAndShortWritesStillDeliverEveryByteInOrder) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const auto sent = pattern(4 << 20);  // far more than the pipe holds, so the writer blocks

  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::uint8_t chunk[3000];
    for (;;) {
      ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.insert(received.end(), chunk, chunk + n);
    }
  });
  std::atomic<bool> writing = true;
  const pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (writing) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::yield();
    }
  });

  const bool written = write_all(write_end.get(), sent);
  writing = false;
  interrupter.join();
  write_end.reset();
  reader.join();
  ::sigaction(SIGUSR1, &before, nullptr);

  EXPECT_TRUE(written);
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(WriteAll, ARefusedWriteFailsWithTheSystemsReason) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  errno = 0;
  EXPECT_FALSE(write_all(full.get(), pattern(100)));
  EXPECT_EQ(errno, ENOSPC);

  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  errno = 0;
  EXPECT_FALSE(write_all(read_only.get(), pattern(100)));
  EXPECT_EQ(errno, EBADF);
}

// Past the file-size limit the system takes what fits (a short write) and
// refuses the rest: the file is cut short, and that must not pass as written.
TEST(WriteAll, AWriteCutShortPartWayIsAFailure) {
  char name[] = "/tmp/qavo-write-all-XXXXXX";
  UniqueFd file(::mkstemp(name));
  ASSERT_TRUE(file.valid());
  ::unlink(name);

  constexpr rlim_t kLimit = 1000;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  errno = 0;
  const bool written = write_all(file.get(), pattern(4096));
  const int err = errno;
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(written);
  EXPECT_EQ(err, EFBIG);
  struct stat st {};
  ASSERT_EQ(::fstat(file.get(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kLimit));
}

}  // namespace
}  // namespace qavo
