// Cold start of the host to the page's first script, against a bare GTK +
// WebKitGTK window loading the same page from a custom scheme, and the sum of
// PSS over each program's processes once idle. Starts its own Xvfb. Prints
// medians and ratios; never fails on timing.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // pid, parent
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t parent;
      rest >> state >> parent;
      links.emplace_back(pid, parent);
    }
    ::closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, parent] : links) {
      if (tree.count(parent) && tree.insert(pid).second) grew = true;
    }
  }
  return {tree.begin(), tree.end()};
}

long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return 0;
}

struct Run {
  double start_ms = -1;
  long pss_kib = 0;
};

Run run_once(const std::vector<std::string>& argv, const fs::path& marker, const fs::path& home) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("XDG_DATA_HOME=", 0) && v.rfind("XDG_CACHE_HOME=", 0)) env_text.push_back(v);
  }
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env_text.push_back("NO_AT_BRIDGE=1");  // no accessibility bus under Xvfb: both would wait on it alike
  std::vector<char*> envp, args;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  Run run;
  pid_t pid = 0;
  auto t0 = Clock::now();
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return run;
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    if (fs::exists(marker)) {
      run.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (run.start_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle to idle
    for (pid_t p : descendants(pid)) run.pss_kib += pss_kib(p);
  }
  auto tree = descendants(pid);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t p : tree) ::kill(p, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QAVO_BENCH_UNDER_XVFB")) {
    ::setenv("QAVO_BENCH_UNDER_XVFB", "1", 1);
    std::string self = fs::canonical("/proc/self/exe").string();
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), self.data(), nullptr};
    (void)argc;
    (void)argv;
    ::execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 0;
  }

  const int runs = 7;
  std::vector<double> host_ms, bare_ms, host_pss, bare_pss;
  for (int i = 0; i < runs; ++i) {
    fs::path home = fs::temp_directory_path() / ("qavo-start-bench-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    fs::remove_all(home);
    fs::create_directories(home / "host");
    fs::create_directories(home / "bare");
    Run host = run_once({QAVO_START_HOST, "--data-dir", (home / "host" / "dir").string()},
                        home / "host" / "dir" / "_qavo_storage_" / "first-script", home / "host");
    Run bare = run_once({QAVO_START_BARE, (home / "bare" / "first-script").string()}, home / "bare" / "first-script",
                        home / "bare");
    if (host.start_ms >= 0) host_ms.push_back(host.start_ms), host_pss.push_back(double(host.pss_kib));
    if (bare.start_ms >= 0) bare_ms.push_back(bare.start_ms), bare_pss.push_back(double(bare.pss_kib));
    fs::remove_all(home);
  }
  std::printf("window start (%d runs, medians):\n", runs);
  if (host_ms.empty() || bare_ms.empty()) {
    std::printf("  a program did not reach its first script (host %zu, bare %zu runs)\n", host_ms.size(), bare_ms.size());
    return 0;
  }
  double hm = median(host_ms), bm = median(bare_ms), hp = median(host_pss), bp = median(bare_pss);
  std::printf("  host to first script  %8.1f ms\n", hm);
  std::printf("  bare web view         %8.1f ms\n", bm);
  std::printf("  ratio                 %8.2fx (target under 1.2x)\n", hm / bm);
  std::printf("  host PSS at idle      %8.1f MiB (all processes)\n", hp / 1024);
  std::printf("  bare PSS at idle      %8.1f MiB\n", bp / 1024);
  std::printf("  ratio                 %8.2fx (target under 1.1x)\n", hp / bp);
  return 0;
}
