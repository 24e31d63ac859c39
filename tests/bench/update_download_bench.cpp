// Downloading and verifying an update package from the local update service
// against its floor: `curl` fetching the same file plus `minisign -V` checking
// it, in the same run. Also the peak memory of a download of a small and of a
// large package, which must stay flat. Prints figures and the ratio; never fails.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "updater/test_kit.h"
#include "updater/update_client.h"

namespace {

using namespace qavo::updater;
using namespace qavo::updater::testing;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's order stays, and needs at least one value. Five values give the
// third smallest; an even count gives the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak resident memory (KiB) of a child process that downloads and verifies once.
long peak_kib_of_download(const Update& update, const std::string& pubkey, const Transport& transport,
                          const fs::path& temp) {
  // A process's peak never falls, so each measurement gets its own child. The child leaves through
  // _exit, which skips the destructors of the objects main still uses, such as the scratch folder
  // and the service.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto got = download_package(update, pubkey, transport, nullptr, temp);
    if (got) discard(*got);
    ::_exit(got ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // Linux gives ru_maxrss in KiB; -1 marks a child that failed or was killed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

}  // namespace

int main() try {
  ScratchDir dir;
  auto certs = make_certificates(dir.path());
  auto key = make_key_pair(dir.path(), "update");
  fs::path www = dir.path() / "www";
  // The fixed seed gives the same package bytes on every run.
  std::mt19937_64 random(42);
  auto make_package = [&](const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // Fills eight bytes at a time; a tail shorter than eight would stay zero, but both sizes used
    // here divide evenly.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      std::uint64_t r = random();
      std::memcpy(bytes.data() + i, &r, 8);
    }
    spit(www / name, bytes);
    return sign(key, www / name);
  };
  // 52,428,800 and 5,242,880 bytes: a download that held the whole package in memory would show
  // about 45 MiB more for the large one.
  const std::size_t large = 50u << 20, small = 5u << 20;
  std::string large_sig = make_package("large.bin", large);
  std::string small_sig = make_package("small.bin", small);
  fs::path sig_file = www / "large.bin.minisig";
  UpdateService service(certs, www, dir.path() / "log");
  Transport transport{"qavo-updater/bench", {}, 0, certs.ca.string()};
  Update update;
  update.package = {service.url("/large.bin"), large_sig};

  std::vector<double> ours, floor;
  // Both sides run in every round, so a slow spell of the machine tends to touch both.
  for (int round = 0; round < 5; ++round) {
    ours.push_back(seconds_of([&] {
      auto got = download_package(update, key.text, transport, nullptr, dir.path());
      require(got.ok(), got ? "" : got.error());
      discard(*got);
    }));
    fs::path fetched = dir.path() / "curl.bin";
    floor.push_back(seconds_of([&] {
      // With -f, curl exits non-zero on an HTTP error status, so an error page does not pass as a
      // fetched package.
      require(run({"curl", "-sf", "--cacert", certs.ca, "-o", fetched, service.url("/large.bin")}) == 0, "curl failed");
      require(run({"minisign", "-V", "-q", "-p", key.public_file, "-m", fetched, "-x", sig_file}) == 0,
              "minisign -V failed");
    }));
    fs::remove(fetched);
  }
  Update small_update;
  small_update.package = {service.url("/small.bin"), small_sig};
  // Both children fork after the timed rounds, so they inherit much the same memory from the
  // parent.
  long small_kib = peak_kib_of_download(small_update, key.text, transport, dir.path());
  long large_kib = peak_kib_of_download(update, key.text, transport, dir.path());

  double o = median(ours), f = median(floor);
  std::printf("update download and verification: %zu MiB package from the local HTTPS service\n", large >> 20);
  std::printf("  download_package       %8.1f ms (median of 5)\n", o * 1000);
  std::printf("  curl + minisign -V     %8.1f ms (floor)\n", f * 1000);
  std::printf("  ratio                  %8.2fx (target under 1.3x)\n", o / f);
  std::printf("  peak memory            %8ld KiB for %zu MiB, %ld KiB for %zu MiB (target: flat)\n", small_kib,
              small >> 20, large_kib, large >> 20);
  return 0;
} catch (const std::exception& e) {
  // The locals of main are already destroyed when this handler runs, and the exit status stays 0.
  std::fprintf(stderr, "update download bench: %s\n", e.what());
  return 0;
}
