// What these tests catch: a window-state file written with fields out of
// order, not pretty-printed, or half-written; a malformed file that is half
// applied instead of ignored; a window restored onto a monitor that is gone;
// a maximized window whose old place is lost; a minimized or maximized
// window whose size overwrites the normal one at exit; a damaged record that
// opens the window too small, too large, off its monitor or without a frame.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/app.h"
#include "plugins/window_state.h"

namespace qavo::plugins::window_state {
namespace {

namespace fs = std::filesystem;

// A window that records what is done to it.
class FakeWindow final : public Window {
 public:
  // The same label is the record's key in kSample and the one name FakeApp::window() answers to.
  std::string label() const override { return "main"; }
  PhysicalSize inner_size() const override { return size; }
  PhysicalPosition outer_position() const override { return position; }
  bool is_maximized() const override { return maximized; }
  bool is_minimized() const override { return minimized; }
  bool is_fullscreen() const override { return fullscreen; }
  bool is_decorated() const override { return decorated; }
  bool is_visible() const override { return visible; }
  std::vector<MonitorArea> monitors() const override { return screens; }
  // The setters log the call and then change the field, so a test can check the order of calls as
  // well as the end state. This entry leaves out the value; a test that needs it reads
  // `decorated`.
  void set_decorations(bool d) override {
    calls.push_back("decorations");
    decorated = d;
  }
  void set_outer_position(PhysicalPosition p) override {
    calls.push_back("position " + std::to_string(p.x) + "," + std::to_string(p.y));
    position = p;
  }
  void set_inner_size(PhysicalSize s) override {
    calls.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    size = s;
  }
  void maximize() override {
    calls.push_back("maximize");
    maximized = true;
  }
  void set_fullscreen(bool f) override {
    calls.push_back(f ? "fullscreen" : "windowed");
    fullscreen = f;
  }
  // Leaves no entry in `calls`, so the expected call lists say nothing about showing or focusing.
  void show() override { visible = true; }
  void focus() override {}

  // The plug-in test with an unusable file expects 1024 and x 10 from these defaults, and the
  // ReadState cases expect position 10,20.
  PhysicalSize size{1024, 800};
  PhysicalPosition position{10, 20};
  bool maximized = false, minimized = false, fullscreen = false, decorated = true, visible = true;
  std::vector<MonitorArea> screens{{0, 0, 1920, 1080}};
  std::vector<std::string> calls;
};

// A file that cannot be opened reads as empty text, which then fails the comparison with kSample.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compared character by character, so the two-space indent, the field order and the missing
// newline at the end all count. The six numbers differ from each other, so two swapped fields
// would show.
constexpr const char* kSample = R"({
  "main": {
    "width": 900,
    "height": 700,
    "x": 50,
    "y": -60,
    "prev_x": 40,
    "prev_y": 30,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

TEST(WindowStateFile, WritesTenFieldsInOrderPrettyPrinted) {
  StateMap m;
  // The values are given by position: width, height, x, y, prev_x, prev_y, maximized, visible,
  // decorated, fullscreen. The other tests build their records in the same order.
  m["main"] = WindowState{900, 700, 50, -60, 40, 30, false, true, true, false};
  EXPECT_EQ(serialize_state(m), kSample);
  auto back = parse_state(kSample);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at("main"), m["main"]);
}

TEST(WindowStateFile, MalformedTextIsRefusedWhole) {
  // The fields of one complete, valid record. Cases built on it spoil a single thing, so the
  // refusal can only come from that; the last check of this test shows that the record itself
  // parses.
  const std::string ok_record =
      R"("width":1,"height":1,"x":0,"y":0,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false)";
  // The replacements work on a copy of the record. Searching for "x" with its opening quote skips
  // "prev_x", and the first "false" is the value of maximized. 2147483648 is one more than a
  // signed 32-bit number can hold.
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"{", "truncated"},
      {"[]", "not an object"},
      {R"({"main": 3})", "record not an object"},
      {R"({"main": {"width": 1}})", "fields missing"},
      {R"({"main": {)" + ok_record + R"(}, "other": {"width": 2}})", "one bad record spoils the file"},
      {R"({"main": {)" + std::string(ok_record).replace(ok_record.find("\"width\":1"), 9, "\"width\":-1") + "}}",
       "negative width"},
      {R"({"main": {)" + std::string(ok_record).replace(ok_record.find("\"x\":0"), 5, "\"x\":2147483648") + "}}",
       "x beyond 32 bits"},
      {R"({"main": {)" + std::string(ok_record).replace(ok_record.find("\"x\":0"), 5, "\"x\":1.5") + "}}",
       "fractional x"},
      {R"({"main": {)" + std::string(ok_record).replace(ok_record.find("false"), 5, "0") + "}}",
       "number for a flag"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_state(c.text).ok()) << c.why;
  EXPECT_TRUE(parse_state("{\"main\": {" + ok_record + ", \"extra\": 1}}").ok()) << "unknown fields are ignored";
}

// SetUp runs before each test, so every test works in a new folder of its own.
class StateFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qavo-winstate-XXXXXX";
    // A fatal failure here keeps the test body from running with an empty `root_`.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(StateFileOnDisk, SaveCreatesPrivateFolderAndFileAndLeavesNoTempFile) {
  // Neither "app" nor "id" exists yet, so the save has to create both folders.
  fs::path file = root_ / "app" / "id" / ".window-state.json";
  StateMap m;
  m["main"] = WindowState{900, 700, 50, -60, 40, 30, false, true, true, false};
  ASSERT_TRUE(save_state_file(file, m).ok());
  EXPECT_EQ(read_text(file), kSample);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file must have exactly read and write for its owner. The folder below is checked less
  // strictly: group and others get nothing, while the owner's bits are left open.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // The iterator also lists hidden names, so a temporary file left behind would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
  // A second save replaces the whole file.
  m["main"].width = 1000;
  ASSERT_TRUE(save_state_file(file, m).ok());
  EXPECT_EQ(load_state_file(file)->at("main").width, 1000u);
}

TEST_F(StateFileOnDisk, FailedSaveKeepsTheOldFile) {
  fs::path file = root_ / ".window-state.json";
  StateMap m;
  m["main"] = WindowState{900, 700, 50, -60, 40, 30, false, true, true, false};
  ASSERT_TRUE(save_state_file(file, m).ok());
  // The folder cannot take a new file; as root permissions do not stop us,
  // make the target a folder's place instead: saving to "file/x" must fail.
  EXPECT_FALSE(save_state_file(file / "x", m).ok());
  EXPECT_EQ(read_text(file), kSample);
}

TEST_F(StateFileOnDisk, MissingOrUnreadableFileIsAnError) {
  EXPECT_FALSE(load_state_file(root_ / "none.json").ok());
  // On Linux a folder can be opened for reading and fails only at the read, so a successful open
  // does not prove that there is a file.
  fs::create_directory(root_ / "dir.json");
  EXPECT_FALSE(load_state_file(root_ / "dir.json").ok());
}

// The whole call list is compared, so the order counts: frame, position, size, then maximize or
// fullscreen. No fitting happens at this level: 1900,1000 is passed on unchanged, because the
// window still covers the monitor's last 20 columns and 80 rows. At x 5000 nothing overlaps, so
// the position call is left out. A maximized record takes its position from prev_x and prev_y,
// here 300,200 and not 0,0.
TEST(ApplyState, RestoresInOrderAndOnlyOnAVisibleMonitor) {
  struct Case {
    WindowState state;
    std::vector<MonitorArea> screens;
    std::vector<std::string> calls;
  } cases[] = {
      {{900, 700, 50, 60, 0, 0, false, true, true, false},
       {{0, 0, 1920, 1080}},
       {"decorations", "position 50,60", "size 900x700"}},
      // The saved place lies on a monitor that is gone: the size still comes back.
      {{900, 700, 5000, 60, 0, 0, false, true, true, false}, {{0, 0, 1920, 1080}}, {"decorations", "size 900x700"}},
      // A second monitor to the left, at negative coordinates.
      {{900, 700, -1500, 100, 0, 0, false, true, true, false},
       {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}},
       {"decorations", "position -1500,100", "size 900x700"}},
      // Overlapping the edge counts as visible.
      {{900, 700, 1900, 1000, 0, 0, false, true, true, false},
       {{0, 0, 1920, 1080}},
       {"decorations", "position 1900,1000", "size 900x700"}},
      // Maximized: back over its old place, then maximized.
      {{900, 700, 0, 0, 300, 200, true, true, true, false},
       {{0, 0, 1920, 1080}},
       {"decorations", "position 300,200", "size 900x700", "maximize"}},
      {{900, 700, 50, 60, 0, 0, false, true, false, true},
       {{0, 0, 1920, 1080}},
       {"decorations", "position 50,60", "size 900x700", "fullscreen"}},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    w.screens = c.screens;
    apply_state(w, c.state, kAll);
    EXPECT_EQ(w.calls, c.calls) << "x=" << c.state.x;
  }
}

TEST(FitToMonitors, ADamagedOrStaleRecordNeverLeavesTheWindowOutOfReach) {
  const MonitorArea screen{0, 0, 1920, 1080};
  // The first four numbers are the whole monitor, the last four the part that windows may use: the
  // top 32 rows are taken, and 32 + 1048 = 1080. The monitors without these four numbers count as
  // usable in full.
  const MonitorArea with_panel{0, 0, 1920, 1080, 0, 32, 1920, 1048};
  const MonitorArea left{-1920, 0, 1920, 1080};
  const MonitorArea big{1920, 0, 2560, 1440};
  // The size is limited first and the place follows from it. At 1900,1000 a 900 x 700 window goes
  // to x 1920 - 900 = 1020 and y 1080 - 700 = 380. With the panel, height 1200 is cut to 1048 and
  // y becomes 32. A maximized record has prev_x and prev_y fitted, -800,500 to 0,0, while x and y
  // stay as they were. A size of 0 means that none was saved, so it does not grow to 400 x 300.
  struct Case {
    const char* what;
    WindowState saved;
    std::vector<MonitorArea> screens;
    WindowState fitted;
  } cases[] = {
      {"1 x 1 without a frame grows to the smallest size and gets its frame back",
       {1, 1, 100, 100, 0, 0, false, true, false, false}, {screen},
       {400, 300, 100, 100, 0, 0, false, true, true, false}},
      {"the largest size the file can hold shrinks to the monitor",
       {4294967295u, 4294967295u, 0, 0, 0, 0, false, true, true, false}, {screen},
       {1920, 1080, 0, 0, 0, 0, false, true, true, false}},
      {"a window hanging off the corner is moved onto the monitor",
       {900, 700, 1900, 1000, 0, 0, false, true, true, false}, {screen},
       {900, 700, 1020, 380, 0, 0, false, true, true, false}},
      {"a title bar above the top edge comes down", {900, 700, 50, -60, 0, 0, false, true, true, false}, {screen},
       {900, 700, 50, 0, 0, 0, false, true, true, false}},
      {"a panel's room is left to the panel", {900, 1200, 0, 0, 0, 0, false, true, true, false}, {with_panel},
       {900, 1048, 0, 32, 0, 0, false, true, true, false}},
      {"the monitor overlapped most is the one it is fitted to",
       {900, 700, -1500, 100, 0, 0, false, true, true, false}, {screen, left},
       {900, 700, -1500, 100, 0, 0, false, true, true, false}},
      {"on no monitor: the place is left to the system, the size fits the smallest monitor",
       {5000, 5000, 9000, 9000, 0, 0, false, true, true, false}, {screen, big},
       {1920, 1080, 9000, 9000, 0, 0, false, true, true, false}},
      {"maximized: the place from before the maximize is the one fitted",
       {1920, 1080, 0, 0, -800, 500, true, true, true, false}, {screen},
       {1920, 1080, 0, 0, 0, 0, true, true, true, false}},
      {"no size saved stays no size", {0, 0, 50, 60, 0, 0, false, true, true, false}, {screen},
       {0, 0, 50, 60, 0, 0, false, true, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_to_monitors(c.saved, c.screens), c.fitted) << c.what;
}

TEST(ApplyState, FlagsLimitWhatIsRestored) {
  FakeWindow w;
  // Maximized and fullscreen are set, visible and decorated are not, so any part restored against
  // the flags would add a call to the list.
  WindowState s{900, 700, 50, 60, 0, 0, true, false, false, true};
  // The result carries the saved visibility back to the caller.
  EXPECT_FALSE(apply_state(w, s, kAll)) << "visible false is reported";
  FakeWindow only_size;
  apply_state(only_size, s, kSize);
  // With kSize alone, not even the frame, the position or the maximized state of the record is
  // touched.
  EXPECT_EQ(only_size.calls, std::vector<std::string>{"size 900x700"});
}

// The base record stands for what was known before, and its numbers differ from the window's, so
// each expected value shows where it came from. A normal window gives its own size and its
// position 10,20, while prev_x and prev_y stay 40,30. A maximized or minimized one keeps the
// base's size and place, and only the maximized flag is taken over. A 0 x 0 size on a window that
// is not minimized is ignored, but its position still counts.
TEST(ReadState, MaximizedOrMinimizedWindowKeepsTheNormalGeometry) {
  WindowState base{900, 700, 50, 60, 40, 30, false, true, true, false};
  struct Case {
    bool maximized, minimized;
    PhysicalSize size;
    WindowState expected;
  } cases[] = {
      {false, false, {1200, 900}, {1200, 900, 10, 20, 40, 30, false, true, true, false}},
      {true, false, {1920, 1080}, {900, 700, 50, 60, 40, 30, true, true, true, false}},
      {false, true, {0, 0}, {900, 700, 50, 60, 40, 30, false, true, true, false}},
      {false, false, {0, 0}, {900, 700, 10, 20, 40, 30, false, true, true, false}},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    w.maximized = c.maximized;
    w.minimized = c.minimized;
    w.size = c.size;
    EXPECT_EQ(read_state(w, kAll, base), c.expected) << c.maximized << c.minimized;
  }
}

TEST(Track, MaximizeKeepsThePlaceFromBeforeWhicheverEventComesFirst) {
  // The move and resize of a maximize may arrive before or after the state change, so both orders
  // must end in the same record.
  for (bool move_first : {true, false}) {
    FakeWindow w;
    w.position = {300, 200};
    w.size = {900, 700};
    Tracker t(WindowState{900, 700, 300, 200, 0, 0, false, true, true, false});
    // The user moves the window a little first.
    w.position = {310, 205};
    // From here 310,205 is the last normal place, and the one that must come out as prev_x and
    // prev_y.
    t.on_event(w, WindowEvent::moved);
    // Reports the move and the resize that come with a maximize. In the first order `maximized` is
    // still false at this point, so the tracker cannot tell them from the user's own move to 0,0.
    auto maximize_geometry = [&] {
      w.position = {0, 0};
      w.size = {1920, 1050};
      t.on_event(w, WindowEvent::moved);
      t.on_event(w, WindowEvent::resized);
    };
    if (move_first) {
      maximize_geometry();
      // The tracker has already taken in 0,0 and 1920 x 1050 as normal geometry. This event has to
      // bring back the place from before.
      w.maximized = true;
      t.on_event(w, WindowEvent::state_changed);
    } else {
      w.maximized = true;
      t.on_event(w, WindowEvent::state_changed);
      maximize_geometry();
    }
    const WindowState& s = t.state();
    EXPECT_TRUE(s.maximized);
    EXPECT_EQ(s.prev_x, 310) << move_first;
    EXPECT_EQ(s.prev_y, 205) << move_first;
    // Saved at exit and restored: back over its old place, its old size, maximized.
    WindowState saved = read_state(w, kAll, s);
    EXPECT_EQ(saved.width, 900u) << move_first;
    // Starts at 10,20 with 1024 x 800 and not maximized, so the values checked below can only come
    // from the restore.
    FakeWindow next;
    apply_state(next, saved, kAll);
    EXPECT_EQ(next.position.x, 310);
    EXPECT_EQ(next.size.width, 900u);
    EXPECT_TRUE(next.maximized);
  }
}

// The window covers the monitor as its normal size, so the maximize changes no geometry and only
// the state event arrives. The tracker must keep 1920 and place 0, as there is no earlier geometry
// to go back to.
TEST(Track, WindowThatAlreadyFilledTheScreenIsNotRolledBack) {
  FakeWindow w;
  w.position = {0, 0};
  w.size = {1920, 1080};
  Tracker t(WindowState{1920, 1080, 0, 0, 0, 0, false, true, true, false});
  w.maximized = true;
  t.on_event(w, WindowEvent::state_changed);
  EXPECT_EQ(t.state().width, 1920u);
  EXPECT_EQ(t.state().prev_x, 0);
}

// The plug-in over a minimal app.
class FakeApp final : public App {
 public:
  // The window is borrowed and not owned, so it has to outlive the app. The tests declare it
  // first.
  explicit FakeApp(Window* w) : window_(w) {}
  const AppContext& context() const override { return context_; }
  const std::string& invoke_key() const override { return key_; }
  const std::vector<std::string>& args() const override { return args_; }
  const fs::path& app_data_dir() const override { return dir_; }
  // Ends the test program, as pool() does, so a plug-in that came to need either one would show at
  // once.
  platform::Platform& platform() const override { std::abort(); }
  const PluginRegistry& plugins() const override { return registry_; }
  WorkerPool& pool() override { std::abort(); }
  // A label other than "main" gives null, as if that window did not exist.
  Window* window(std::string_view label) override { return label == "main" ? window_ : nullptr; }
  void eval_script(std::string_view, std::string) override {}
  void exit(int) override {}

 private:
  Window* window_;
  AppContext context_;
  std::string key_;
  std::vector<std::string> args_;
  fs::path dir_ = "/nonexistent";
  PluginRegistry registry_;
};

TEST_F(StateFileOnDisk, PluginRestoresAtStartAndSavesAtExit) {
  fs::path file = root_ / ".window-state.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // plug-in reads it.
  std::ofstream(file) << kSample;
  FakeWindow w;
  FakeApp app(&w);
  auto p = plugin(file);
  EXPECT_EQ(p->name(), "window-state");
  EXPECT_TRUE(p->command_names().empty()) << "the page never calls the window state";
  // The plug-in is driven in the order of a real run: initialize, window created, window events,
  // exit.
  ASSERT_TRUE(p->initialize(app).ok());
  p->on_window_created(w);
  EXPECT_EQ(w.size.width, 900u);
  EXPECT_EQ(w.position.x, 50);
  EXPECT_EQ(w.position.y, 0) << "a title bar above the monitor's top is pulled back onto it";
  // The user moves and resizes, then quits.
  w.position = {70, 80};
  p->on_window_event(w, WindowEvent::moved);
  w.size = {1000, 750};
  p->on_window_event(w, WindowEvent::resized);
  p->on_exit(app);
  auto saved = load_state_file(file);
  ASSERT_TRUE(saved.ok());
  // Size and place come from the user's changes. The 40,30 is still the pair from the file,
  // because the window was never maximized.
  EXPECT_EQ(saved->at("main"), (WindowState{1000, 750, 70, 80, 40, 30, false, true, true, false}));
}

TEST_F(StateFileOnDisk, ATinyFramelessRecordOpensAReachableWindowAndIsNotWrittenBack) {
  fs::path file = root_ / ".window-state.json";
  // The two literals join into one line of JSON; the record is valid, so it is the fitting and not
  // the parser that has to deal with it.
  std::ofstream(file) << R"({"main":{"width":1,"height":1,"x":100,"y":100,"prev_x":0,"prev_y":0,)"
                         R"("maximized":false,"visible":true,"decorated":false,"fullscreen":false}})";
  FakeWindow w;
  FakeApp app(&w);
  auto p = plugin(file);
  ASSERT_TRUE(p->initialize(app).ok());
  p->on_window_created(w);
  EXPECT_TRUE(w.decorated);
  EXPECT_EQ(w.size.width, kSmallestSize.width);
  EXPECT_EQ(w.size.height, kSmallestSize.height);
  // No event came before the exit, so the saved record shows what the restore itself left: the
  // fitted 400 x 300 with a frame, and not the 1 x 1 from the file.
  p->on_exit(app);
  auto saved = load_state_file(file);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->at("main"), (WindowState{400, 300, 100, 100, 0, 0, false, true, true, false}));
}

TEST_F(StateFileOnDisk, PluginWithMalformedOrDefaultFileLeavesTheWindowAndRewritesTheFile) {
  // The first text does not parse. The second does, but its size of 0 x 0 means that nothing was
  // saved. Both must have the same outcome.
  for (std::string text : {std::string("{not json"),
                           std::string(R"({"main":{"width":0,"height":0,"x":0,"y":0,"prev_x":0,"prev_y":0,)"
                                       R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})")}) {
    fs::path file = root_ / ".window-state.json";
    // Opening the stream cuts the file to nothing, so the second round does not start from what
    // the first one saved.
    std::ofstream(file) << text;
    FakeWindow w;
    FakeApp app(&w);
    auto p = plugin(file);
    ASSERT_TRUE(p->initialize(app).ok());
    p->on_window_created(w);
    // Not even the frame may be set, although the second record holds a value for it.
    EXPECT_TRUE(w.calls.empty()) << text;
    p->on_exit(app);
    auto saved = load_state_file(file);
    ASSERT_TRUE(saved.ok()) << read_text(file);
    // The width and x are the fake window's own defaults, so the record was made anew from the
    // window.
    EXPECT_EQ(saved->at("main").width, 1024u);
    EXPECT_EQ(saved->at("main").x, 10);
  }
}

}  // namespace
}  // namespace qavo::plugins::window_state
