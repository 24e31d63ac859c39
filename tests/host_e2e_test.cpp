// What these tests catch, on the real program under a private X server: a
// window that opens with the wrong title or size, a saved geometry that is
// not restored (or restored onto a monitor that is gone), a malformed state
// file or a bad command line that stops the start, a SIGTERM or SIGINT that
// skips the save, a start without a display that does not end with 101, a
// damaged state that opens the window out of reach, a second instance that
// shares the data folder, a data folder that cannot be locked and ends the start
// without a dialog, a data folder that is not text, an inspector variable in the
// environment that opens a listener driving the page.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#if !defined(QAVO_BINARY) || !defined(QAVO_IDENTIFIER) || !defined(QAVO_WITH_XVFB)
#error "QAVO_BINARY, QAVO_IDENTIFIER and QAVO_WITH_XVFB name the program, its identifier and the X server wrapper"
#endif

namespace {

namespace fs = std::filesystem;

// Starts the program under an X server of its own (1920x1080), waits for
// its visible window, reports its title and geometry, ends it with a signal
// and reports its exit code. Every wait is bounded, so a broken build fails
// instead of hanging.
constexpr const char* kDriver = R"sh(#!/bin/bash
set -u
dir="$1"; sig="$2"; shift 2
XDG_DATA_HOME="$dir/xdg" HOME="$dir/home" "$QAVO_UNDER_TEST" "$@" >"$dir/stdout" 2>"$dir/stderr" &
pid=$!
# Polled rather than --sync: a window that comes and goes during one search
# (GTK makes short-lived helper windows) makes that search fail outright.
wid=""
for _ in $(seq 1 600); do
  wid=$(xdotool search --onlyvisible --name '^Qavo$' 2>/dev/null | head -1)
  [ -n "$wid" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$wid" ]; then
  echo "title=$(xdotool getwindowname "$wid")"
  xwininfo -id "$wid" | sed -n 's/^ *Width: */width=/p; s/^ *Height: */height=/p; s/^ *Absolute upper-left X: */x=/p; s/^ *Absolute upper-left Y: */y=/p'
  echo "motif=$(xprop -id "$wid" _MOTIF_WM_HINTS 2>&1)"
fi
kill "-$sig" "$pid" 2>/dev/null
timeout 60 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null
wait "$pid"; echo "rc=$?"
)sh";

// Two instances on one data folder and a third on another, all under one X
// server: the first's window, the second's line, dialog and exit code, the
// third's window. A leftover temp file planted in the folder is looked for
// once the first window shows.
constexpr const char* kTwoInstancesDriver = R"sh(#!/bin/bash
set -u
dir="$1"
export XDG_DATA_HOME="$dir/xdg" HOME="$dir/home"
window_of() {  # pid: the id of its visible window, once it has one
  local w=""
  for _ in $(seq 1 600); do
    w=$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -1)
    [ -n "$w" ] && break
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  echo "$w"
}
end() {  # pid: waits a bounded time for it to end, then reports its exit code
  timeout 60 tail --pid="$1" -f /dev/null || kill -KILL "$1" 2>/dev/null
  wait "$1"; echo "$2=$?"
}
"$QAVO_UNDER_TEST" --data-dir "$dir/data" >"$dir/out1" 2>"$dir/err1" & p1=$!
w1=$(window_of $p1)
[ -n "$w1" ] && echo "first=$(xdotool getwindowname "$w1")"
[ -e "$dir/data/_qavo_storage_/.secrets.txt.qavo-tmp-Ab12Cd" ] && echo "leftover=kept" || echo "leftover=removed"
"$QAVO_UNDER_TEST" --data-dir "$dir/data" >"$dir/out2" 2>"$dir/err2" & p2=$!
w2=$(window_of $p2)
if [ -n "$w2" ]; then
  echo "dialog=$(xdotool getwindowname "$w2")"
  xdotool windowfocus "$w2"; sleep 0.3; xdotool key Escape
fi
end $p2 second
"$QAVO_UNDER_TEST" --data-dir "$dir/other" >"$dir/out3" 2>"$dir/err3" & p3=$!
w3=$(window_of $p3)
[ -n "$w3" ] && echo "third=$(xdotool getwindowname "$w3")"
kill -TERM $p3 2>/dev/null; end $p3 third_rc
kill -TERM $p1 2>/dev/null; end $p1 first_rc
)sh";

// One start that is expected to end at a dialog: its title and window type,
// then Escape, then its exit code. With a third argument "ro" the data directory
// is bind-mounted read-only in a mount namespace of the program's own.
constexpr const char* kDialogDriver = R"sh(#!/bin/bash
set -u
dir="$1"; data="$2"; mode="${3:-}"
export XDG_DATA_HOME="$dir/xdg" HOME="$dir/home"
if [ "$mode" = ro ]; then
  unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$QAVO_UNDER_TEST" --data-dir "$1"' sh "$data" \
    >"$dir/stdout" 2>"$dir/stderr" & p=$!
else
  "$QAVO_UNDER_TEST" --data-dir "$data" >"$dir/stdout" 2>"$dir/stderr" & p=$!
fi
w=""
for _ in $(seq 1 600); do
  w=$(xdotool search --onlyvisible --pid "$p" 2>/dev/null | head -1)
  [ -n "$w" ] && break
  kill -0 "$p" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$w" ]; then
  echo "dialog=$(xdotool getwindowname "$w")"
  echo "type=$(xprop -id "$w" _NET_WM_WINDOW_TYPE 2>&1)"
  xdotool windowfocus "$w"; sleep 0.3; xdotool key Escape
fi
timeout 60 tail --pid="$p" -f /dev/null || kill -KILL "$p" 2>/dev/null
wait "$p"; echo "rc=$?"
)sh";

// Starts the program with the variable assignments given after the folder,
// waits for its window and its web process, then reports every TCP listener of
// the program and of its processes ("listener=port"), and whatever listens on
// the ports it was given ("on=port"), whoever owns it.
constexpr const char* kListenerDriver = R"sh(#!/bin/bash
set -u
dir="$1"; shift
env XDG_DATA_HOME="$dir/xdg" HOME="$dir/home" "$@" "$QAVO_UNDER_TEST" --data-dir "$dir/data" >"$dir/stdout" 2>"$dir/stderr" &
pid=$!
tree() { echo "$pid"; pgrep -P "$pid"; }
for _ in $(seq 1 600); do
  w=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1)
  [ -n "$w" ] && pgrep -P "$pid" -f WebKitWebProcess >/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$w" ] && echo "window=yes"
for p in $(tree); do
  ss -Hltnp | grep "pid=$p," | awk '{n = split($4, a, ":"); print "listener=" a[n]}'
done
for a in "$@"; do
  port="${a##*:}"
  ss -Hltn "sport = :$port" | grep -q . && echo "on=$port"
done
kill -TERM "$pid" 2>/dev/null
timeout 60 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null
wait "$pid"; echo "rc=$?"
)sh";

// A loopback port nobody listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether the window asked the window manager for no frame (decorations 0 in
// its Motif hints; without the property it keeps the frame).
bool frameless(const std::string& motif) {
  auto eq = motif.find(" = ");
  if (eq == std::string::npos) return false;
  std::vector<unsigned long> values;
  std::stringstream in(motif.substr(eq + 3));
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::stoul(item, nullptr, 0));
  return values.size() >= 3 && (values[0] & 2) && values[2] == 0;
}

struct Outcome {
  std::map<std::string, std::string> values;
  std::vector<std::string> lines;  // every key=value line, in order
  std::string stdout_text, stderr_text;
  int rc() const { return values.count("rc") ? std::stoi(values.at("rc")) : -1; }
  int num(const std::string& key) const { return values.count(key) ? std::stoi(values.at(key)) : -1; }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qavo-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "xdg");
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "driver.sh") << kDriver;
    fs::permissions(dir_ / "driver.sh", fs::perms::owner_all);
    std::ofstream(dir_ / "two.sh") << kTwoInstancesDriver;
    fs::permissions(dir_ / "two.sh", fs::perms::owner_all);
    std::ofstream(dir_ / "dialog.sh") << kDialogDriver;
    fs::permissions(dir_ / "dialog.sh", fs::perms::owner_all);
    std::ofstream(dir_ / "listeners.sh") << kListenerDriver;
    fs::permissions(dir_ / "listeners.sh", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The app data folder under the private XDG_DATA_HOME.
  fs::path app_data() const { return dir_ / "xdg" / QAVO_IDENTIFIER; }
  fs::path state_file() const { return app_data() / ".window-state.json"; }

  void write_state(const std::string& text) {
    fs::create_directories(app_data());
    std::ofstream(state_file()) << text;
  }

  Outcome run(const std::string& signal, const std::vector<std::string>& args) {
    std::string cmd = "'" + (dir_ / "driver.sh").string() + "' '" + dir_.string() + "' " + signal;
    for (const auto& a : args) cmd += " '" + a + "'";
    return run_driver(cmd);
  }

  // `command`: a driver and its arguments, run under an X server of its own.
  Outcome run_driver(const std::string& command) {
    std::string cmd = "QAVO_UNDER_TEST='" + std::string(QAVO_BINARY) + "' '" + std::string(QAVO_WITH_XVFB) + "' " +
                      command + " 2>/dev/null";
    Outcome r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      auto eq = s.find('=');
      if (eq == std::string::npos) continue;
      r.values[s.substr(0, eq)] = s.substr(eq + 1);
      r.lines.push_back(s);
    }
    ::pclose(p);
    r.stdout_text = read_text(dir_ / "stdout");
    r.stderr_text = read_text(dir_ / "stderr");
    return r;
  }

  fs::path dir_;
};

TEST_F(HostEndToEnd, FirstStartOpensMainAt1024x800AndSigtermSavesTheState) {
  Outcome r = run("TERM", {});
  EXPECT_EQ(r.values["title"], "Qavo") << r.stderr_text;
  EXPECT_EQ(r.num("width"), 1024);
  EXPECT_EQ(r.num("height"), 800);
  EXPECT_EQ(r.rc(), 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "");

  std::string text = read_text(state_file());
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << text;
  ASSERT_TRUE(doc.contains("main"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["main"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible",
                                            "decorated", "fullscreen"}));
  EXPECT_EQ(doc["main"]["width"], 1024);
  EXPECT_EQ(doc["main"]["height"], 800);
  EXPECT_EQ(doc["main"]["visible"], true);
  EXPECT_EQ(text, doc.dump(2)) << "pretty-printed with two spaces";
  struct stat st {};
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostEndToEnd, SavedGeometryIsRestoredAndSigintSavesIt) {
  write_state(R"({"main":{"width":900,"height":700,"x":100,"y":120,"prev_x":0,"prev_y":0,)"
              R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
  Outcome r = run("INT", {});
  EXPECT_EQ(r.num("width"), 900) << r.stderr_text;
  EXPECT_EQ(r.num("height"), 700);
  EXPECT_EQ(r.num("x"), 100);
  EXPECT_EQ(r.num("y"), 120);
  EXPECT_EQ(r.rc(), 0);
  auto doc = nlohmann::json::parse(read_text(state_file()));
  EXPECT_EQ(doc["main"]["width"], 900);
  EXPECT_EQ(doc["main"]["x"], 100);
  EXPECT_EQ(doc["main"]["y"], 120);
}

TEST_F(HostEndToEnd, PlaceOnAMonitorThatIsGoneIsLeftToTheSystemButTheSizeComesBack) {
  write_state(R"({"main":{"width":900,"height":700,"x":5000,"y":4000,"prev_x":0,"prev_y":0,)"
              R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
  Outcome r = run("TERM", {});
  EXPECT_EQ(r.num("width"), 900) << r.stderr_text;
  EXPECT_EQ(r.num("height"), 700);
  EXPECT_LT(r.num("x"), 1920);
  EXPECT_LT(r.num("y"), 1080);
}

TEST_F(HostEndToEnd, MalformedStateAndAnUnknownOptionStillStartAtTheDefaults) {
  write_state("{\"main\": {\"width\": 900");
  Outcome r = run("TERM", {"--no-such-option"});
  EXPECT_EQ(r.values["title"], "Qavo") << r.stderr_text;
  EXPECT_EQ(r.num("width"), 1024);
  EXPECT_EQ(r.num("height"), 800);
  EXPECT_EQ(r.rc(), 0);
  auto doc = nlohmann::json::parse(read_text(state_file()), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << "the malformed file is replaced at exit";
  EXPECT_EQ(doc["main"]["width"], 1024);
}

TEST_F(HostEndToEnd, WindowSavedAsHiddenStillOpensVisible) {
  // The program has no tray or menu to bring a hidden window back.
  write_state(R"({"main":{"width":900,"height":700,"x":100,"y":120,"prev_x":0,"prev_y":0,)"
              R"("maximized":false,"visible":false,"decorated":true,"fullscreen":false}})");
  Outcome r = run("TERM", {});
  EXPECT_EQ(r.values["title"], "Qavo") << r.stderr_text;
  EXPECT_EQ(r.num("width"), 900);
  EXPECT_EQ(r.rc(), 0);
}

TEST_F(HostEndToEnd, HelpAndVersionNeitherPrintNorEndTheProgram) {
  for (const char* flag : {"--help", "--version"}) {
    Outcome r = run("TERM", {flag});
    EXPECT_EQ(r.values["title"], "Qavo") << flag << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "") << flag;
    EXPECT_EQ(r.rc(), 0) << flag;
  }
}

TEST_F(HostEndToEnd, NoDisplayEndsWith101AndOneLineOnStderr) {
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + (dir_ / "xdg").string() + "' '" +
                    std::string(QAVO_BINARY) + "' >'" + (dir_ / "stdout").string() + "' 2>'" +
                    (dir_ / "stderr").string() + "'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::string err = read_text(dir_ / "stderr");
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(read_text(dir_ / "stdout"), "");
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(HostEndToEnd, ADamagedStateFileStillOpensAFramedWindowOnTheScreenAndIsNotWrittenBack) {
  struct Case {
    const char* what;
    std::string record;
  } cases[] = {
      {"1 x 1 without a frame", R"("width":1,"height":1,"x":100,"y":100,"prev_x":0,"prev_y":0,"decorated":false)"},
      {"the largest size", R"("width":4294967295,"height":4294967295,"x":0,"y":0,"prev_x":0,"prev_y":0,"decorated":true)"},
      {"hanging off the corner", R"("width":900,"height":700,"x":1900,"y":1000,"prev_x":0,"prev_y":0,"decorated":true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_state(R"({"main":{)" + c.record + R"(,"maximized":false,"visible":true,"fullscreen":false}})");
    Outcome r = run("TERM", {});
    ASSERT_EQ(r.values["title"], "Qavo") << r.stderr_text;
    EXPECT_GE(r.num("width"), 400);
    EXPECT_GE(r.num("height"), 300);
    EXPECT_GE(r.num("x"), 0);
    EXPECT_GE(r.num("y"), 0);
    EXPECT_LE(r.num("x") + r.num("width"), 1920);
    EXPECT_LE(r.num("y") + r.num("height"), 1080);
    EXPECT_FALSE(frameless(r.values["motif"])) << r.values["motif"];
    EXPECT_EQ(r.rc(), 0);
    auto doc = nlohmann::json::parse(read_text(state_file()), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["main"]["decorated"], true);
    EXPECT_GE(doc["main"]["width"].get<int>(), 400);
    EXPECT_LE(doc["main"]["width"].get<long>(), 1920);
    EXPECT_LE(doc["main"]["height"].get<long>(), 1080);
  }
}

TEST_F(HostEndToEnd, ASecondInstanceOnTheSameDataFolderSaysSoAndEndsWhileAnotherFolderRuns) {
  fs::create_directories(dir_ / "data" / "_qavo_storage_");
  std::ofstream(dir_ / "data" / "_qavo_storage_" / ".secrets.txt.qavo-tmp-Ab12Cd") << "an interrupted write";
  Outcome r = run_driver("'" + (dir_ / "two.sh").string() + "' '" + dir_.string() + "'");
  std::string second_err = read_text(dir_ / "err2");
  EXPECT_EQ(r.values["first"], "Qavo") << read_text(dir_ / "err1");
  EXPECT_EQ(r.values["leftover"], "removed") << "before the page loads";

  EXPECT_EQ(r.values["dialog"], "Qavo") << "the second instance shows why it ends";
  EXPECT_EQ(r.num("second"), 101);
  EXPECT_EQ(second_err, "qavo: Qavo is already running with the data folder " +
                            (dir_ / "data" / "_qavo_storage_").string() +
                            "; only one Qavo at a time can use a data folder.\n");
  EXPECT_EQ(read_text(dir_ / "out2"), "");

  EXPECT_EQ(r.values["third"], "Qavo") << read_text(dir_ / "err3");
  EXPECT_EQ(r.num("third_rc"), 0);
  EXPECT_EQ(r.num("first_rc"), 0);
}

// A folder that cannot be locked ends the start as a second instance does, with
// a dialog rather than a line on stderr alone, and the data left as it was.
TEST_F(HostEndToEnd, ADataFolderThatCannotBeLockedSaysWhyInADialogAndEndsWith101) {
  struct Case {
    const char* what;
    bool read_only;
    const char* why;
  } cases[] = {
      {"a folder where the lock file belongs", false, "Is a directory"},
      {"a read-only mount", true, "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = dir_ / (c.read_only ? "ro" : "locked");
    const fs::path storage = data / "_qavo_storage_";
    fs::create_directories(storage);
    std::ofstream(storage / "secrets.txt") << "sound";
    if (!c.read_only) fs::create_directories(data / "_qavo_storage_.lock");
    if (c.read_only && std::system("unshare -m true 2>/dev/null") != 0) {
      std::printf("skipped: no mount namespace here (needs root)\n");
      continue;
    }
    Outcome r = run_driver("'" + (dir_ / "dialog.sh").string() + "' '" + dir_.string() + "' '" + data.string() + "'" +
                           (c.read_only ? " ro" : ""));
    EXPECT_EQ(r.values["dialog"], "Qavo") << r.stderr_text;
    EXPECT_NE(r.values["type"].find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << r.values["type"];
    EXPECT_EQ(r.rc(), 101);
    EXPECT_EQ(r.stderr_text, "qavo: the data folder " + storage.string() + " cannot be locked: " + storage.string() +
                                 ".lock: " + c.why + "\n");
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(read_text(storage / "secrets.txt"), "sound");
  }
}

TEST_F(HostEndToEnd, StartedWithAnInspectorVariableItOpensNoListenerButTheDriversOwn) {
  // WEBKIT_INSPECTOR_SERVER is the driver's: a build with the automation option
  // keeps it (tests drive the window through it); no other build does.
#ifdef QAVO_AUTOMATION
  const bool driver_kept = true;
#else
  const bool driver_kept = false;
#endif
  struct Case {
    std::vector<std::string> variables;
    bool driver_set;
  } cases[] = {
      {{"WEBKIT_INSPECTOR_HTTP_SERVER"}, false},
      {{"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}, true},
  };
  for (const auto& c : cases) {
    std::string command = "'" + (dir_ / "listeners.sh").string() + "' '" + dir_.string() + "'";
    std::vector<std::string> ports;
    for (const auto& name : c.variables) {
      ports.push_back(std::to_string(free_port()));
      command += " '" + name + "=127.0.0.1:" + ports.back() + "'";
    }
    SCOPED_TRACE(command);
    Outcome r = run_driver(command);
    ASSERT_EQ(r.values["window"], "yes") << r.stderr_text;
    std::vector<std::string> listening;
    for (const auto& line : r.lines) {
      if (line.starts_with("listener=") || line.starts_with("on=")) listening.push_back(line);
    }
    std::vector<std::string> expected;
    if (c.driver_set && driver_kept) expected = {"listener=" + ports[0], "on=" + ports[0]};
    EXPECT_EQ(listening, expected);
    EXPECT_EQ(r.rc(), 0) << r.stderr_text;
  }
}

TEST_F(HostEndToEnd, ADataDirThatIsNotUtf8EndsWith101AndOneLineBeforeAnyWindow) {
  const std::string bad = (dir_ / "data\xff").string();
  Outcome r = run("TERM", {"--data-dir", bad});
  EXPECT_EQ(r.values.count("title"), 0u) << "no window opens";
  EXPECT_EQ(r.rc(), 101);
  EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("is not valid UTF-8"), std::string::npos) << r.stderr_text;
  EXPECT_FALSE(fs::exists(fs::path(bad)));
}

}  // namespace
