// Cold start to the first screen drawn: the real program (spawn to its password
// prompt drawn) against a bare GTK + WebKitGTK window (spawn to its minimal
// page drawn), started one after the other in the same run, and the sum of PSS
// over each program's processes with that screen shown.
//
// How "drawn" is observed, the same way for both: the benchmark runs its own
// Xvfb with its screen in a memory-mapped file (-fbdir) and reads the pixels
// the X server holds, every millisecond, without a round trip to the server.
// A warm-up start of each program, not counted, gives its settled screen: the
// colour most of it shows (the background) and the places where it shows
// anything else (the drawing: the prompt's box, the bare page's box). A start
// counts as drawn at the first frame in which the background covers the screen
// as it does when settled and at least one place of the drawing shows
// something other than the background. For the prompt that is the first frame
// of its fly-in whose pixels differ from the background (at the first frame of
// an opacity fade from 0 nothing may show yet, so this can be one frame after
// the animation's own start); the loading screen before it does not count,
// because its background is another colour.
//
//   window_start_bench <program> <bare window> [--data-template DIR] [--runs N]
//
// <program> gets a fresh --data-dir (holding a copy of DIR's files under
// "_qavo_storage_" when given) and fresh XDG folders on every start, so each
// start is cold for the web view's profile; files are in the page cache for
// both alike. Prints medians; never fails on timing. QAVO_START_TRACE=1 also
// writes each changed frame's time and every process's PSS to the error stream.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;
// Every fourth pixel of every fourth row: the drawings are boxes hundreds of
// pixels wide, and a sample stays cheap enough to take every millisecond.
constexpr int kStep = 4;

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

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The X server's screen as Xvfb keeps it in its -fbdir file (an XWD image:
// header, colour map, then the pixels as 32-bit words).
class Screen {
 public:
  bool open(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 100) {
      ::close(fd);
      return false;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    base_ = static_cast<const std::uint8_t*>(map);
    std::uint32_t header = be32(base_), bits = be32(base_ + 44), line = be32(base_ + 48), colours = be32(base_ + 76);
    width_ = static_cast<int>(be32(base_ + 16));
    height_ = static_cast<int>(be32(base_ + 20));
    pixels_ = header + colours * 12;
    line_ = line;
    return bits == 32 && pixels_ + std::size_t{line_} * height_ <= size_;
  }
  ~Screen() {
    if (base_) ::munmap(const_cast<std::uint8_t*>(base_), size_);
  }

  // One sample of the screen, in a fixed order of places.
  void sample(std::vector<std::uint32_t>& out) const {
    out.clear();
    for (int y = kStep / 2; y < height_; y += kStep) {
      const std::uint8_t* row = base_ + pixels_ + std::size_t{line_} * y;
      for (int x = kStep / 2; x < width_; x += kStep) {
        std::uint32_t v;
        std::memcpy(&v, row + std::size_t{4} * x, 4);
        out.push_back(v & 0xffffffu);
      }
    }
  }

 private:
  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pixels_ = 0;
  std::uint32_t line_ = 0;
  int width_ = 0, height_ = 0;
};

// What a program's settled first screen looks like, from its warm-up start.
struct Drawing {
  std::uint32_t background = 0;
  std::size_t background_count = 0;
  std::vector<std::size_t> places;  // where the settled screen is not the background

  static Drawing of(const std::vector<std::uint32_t>& settled) {
    std::unordered_map<std::uint32_t, std::size_t> counts;
    for (auto v : settled) ++counts[v];
    Drawing d;
    for (auto [colour, n] : counts) {
      if (n > d.background_count) d.background = colour, d.background_count = n;
    }
    for (std::size_t i = 0; i < settled.size(); ++i) {
      if (settled[i] != d.background) d.places.push_back(i);
    }
    return d;
  }

  bool shown_in(const std::vector<std::uint32_t>& frame) const {
    if (places.empty()) return false;
    std::size_t background_now = std::count(frame.begin(), frame.end(), background);
    // The drawing's own pixels sit over the background, so its cover can be
    // a little lower while the drawing flies in; another screen's is far off.
    if (background_now * 10 < background_count * 9) return false;
    return std::any_of(places.begin(), places.end(), [&](std::size_t i) { return frame[i] != background; });
  }
};

struct Run {
  double drawn_ms = -1;
  long pss_kib = 0;
  std::vector<std::uint32_t> settled;
};

struct Program {
  std::string label;
  std::vector<std::string> argv;
  std::optional<Drawing> drawing;
};

Run run_once(const Program& program, const Screen& screen, const std::string& display, const fs::path& home) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // A driver's variable would open a remote-control listener; the X display
    // and the XDG folders are the run's own.
    static const char* own[] = {"XDG_DATA_HOME=", "XDG_CACHE_HOME=", "DISPLAY=",
                                "WEBKIT_INSPECTOR_SERVER=", "WAYLAND_DISPLAY="};
    if (std::none_of(std::begin(own), std::end(own), [&](const char* p) { return v.rfind(p, 0) == 0; })) {
      env_text.push_back(v);
    }
  }
  env_text.push_back("DISPLAY=" + display);
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env_text.push_back("NO_AT_BRIDGE=1");  // no accessibility bus under Xvfb: both would wait on it alike
  std::vector<char*> envp, args;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = program.argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  const bool trace = std::getenv("QAVO_START_TRACE") != nullptr;
  Run run;
  std::vector<std::uint32_t> frame, last;
  pid_t pid = 0;
  auto t0 = Clock::now();
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return run;
  if (program.drawing) {
    while (Clock::now() - t0 < std::chrono::seconds(60)) {
      screen.sample(frame);
      if (trace && frame != last) {
        std::fprintf(stderr, "%s frame at %.1f ms, background at %zu places\n", program.label.c_str(),
                     std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                     static_cast<std::size_t>(std::count(frame.begin(), frame.end(), program.drawing->background)));
      }
      if (frame != last && program.drawing->shown_in(frame)) {
        run.drawn_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        break;
      }
      last.swap(frame);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  } else {
    // The warm-up: whatever the program shows once it has had time to settle.
    run.drawn_ms = 0;
    std::this_thread::sleep_for(std::chrono::seconds(6));
  }
  if (run.drawn_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the screen's animations end; memory settles
    for (pid_t p : descendants(pid)) {
      long kib = pss_kib(p);
      run.pss_kib += kib;
      if (trace) {
        std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream roll("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string line, detail;
        while (std::getline(roll, line)) {
          if (line.rfind("Pss_", 0) == 0) detail += " " + line.substr(0, line.find("kB"));
        }
        std::fprintf(stderr, "%s   process %s: %ld KiB PSS%s\n", program.label.c_str(), name.c_str(), kib, detail.c_str());
      }
    }
    screen.sample(run.settled);
  }
  auto tree = descendants(pid);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t p : tree) ::kill(p, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The window is gone before the next start, so no frame of this one is taken for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Xvfb {
  pid_t pid = 0;
  std::string display;

  bool start(const fs::path& fbdir) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    std::string fd_text = std::to_string(pipe_fds[1]);
    std::string size = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
    std::string dir = fbdir.string();
    std::vector<const char*> args{"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", size.c_str(),
                                  "-fbdir", dir.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(args.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      pid = 0;
      return false;
    }
    char buffer[32] = {};
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
    ::close(pipe_fds[0]);
    if (n <= 0) return false;
    display = ":" + std::string(buffer, static_cast<std::size_t>(n));
    while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
    return true;
  }
  ~Xvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void copy_template(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::permissions(to.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
  if (from.empty()) return;
  for (const auto& entry : fs::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), to / entry.path().filename());
    fs::permissions(to / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_start_bench <program> <bare window> [--data-template DIR] [--runs N]\n");
    return 2;
  }
  std::string host_binary = argv[1], bare_binary = argv[2];
  fs::path data_template;
  int runs = 7;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--data-template") data_template = argv[i + 1];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }

  fs::path work = fs::temp_directory_path() / ("qavo-start-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "fb");
  Xvfb xvfb;
  Screen screen;
  if (!xvfb.start(work / "fb") || !screen.open(work / "fb" / "Xvfb_screen0")) {
    std::printf("window start: no X server with a mapped screen (Xvfb -fbdir); nothing measured\n");
    fs::remove_all(work);
    return 0;
  }

  int started = 0;
  auto start = [&](Program& program) {
    fs::path home = work / ("run-" + std::to_string(started++));
    fs::create_directories(home);
    Program p = program;
    if (program.label == "host") {
      fs::path dir = home / "dir";
      copy_template(data_template, dir / "_qavo_storage_");
      p.argv.push_back("--data-dir=" + dir.string());
    }
    Run r = run_once(p, screen, xvfb.display, home);
    fs::remove_all(home);
    return r;
  };

  Program host{"host", {host_binary}, std::nullopt};
  Program bare{"bare", {bare_binary}, std::nullopt};
  for (Program* p : {&host, &bare}) {
    // A busy machine can leave a warm-up start without its screen drawn yet: a few tries.
    Drawing d;
    for (int attempt = 0; attempt < 3 && d.places.empty(); ++attempt) d = Drawing::of(start(*p).settled);
    if (d.places.empty()) {
      std::printf("window start: the %s window drew nothing to measure against\n", p->label.c_str());
      fs::remove_all(work);
      return 0;
    }
    p->drawing = d;
  }

  std::vector<double> host_ms, bare_ms, host_pss, bare_pss;
  for (int i = 0; i < runs; ++i) {
    Run h = start(host);
    Run b = start(bare);
    if (h.drawn_ms >= 0) host_ms.push_back(h.drawn_ms), host_pss.push_back(double(h.pss_kib));
    if (b.drawn_ms >= 0) bare_ms.push_back(b.drawn_ms), bare_pss.push_back(double(b.pss_kib));
  }
  fs::remove_all(work);

  std::printf("window start (%d cold starts each, medians; drawn = first X frame with the screen's own pixels):\n", runs);
  if (host_ms.empty() || bare_ms.empty()) {
    std::printf("  a program did not draw its screen (host %zu, bare %zu starts)\n", host_ms.size(), bare_ms.size());
    return 0;
  }
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(static_cast<int>(x + 0.5));
    return s;
  };
  double hm = median(host_ms), bm = median(bare_ms), hp = median(host_pss), bp = median(bare_pss);
  std::printf("  program, spawn to the prompt drawn  %8.1f ms  (%s)\n", hm, list(host_ms).c_str());
  std::printf("  bare window, spawn to its page      %8.1f ms  (%s)\n", bm, list(bare_ms).c_str());
  std::printf("  ratio                               %8.2fx (target under 1.3x)\n", hm / bm);
  std::printf("  program PSS, prompt shown           %8.1f MiB (all processes)\n", hp / 1024);
  std::printf("  bare window PSS, page shown         %8.1f MiB\n", bp / 1024);
  std::printf("  ratio                               %8.2fx (target under 1.15x)\n", hp / bp);
  return 0;
}
