// What these tests catch, through host_probe (the real context, permission set,
// file-system scope and commands, no display): a command that answers with the
// wrong text or shape, a write that is not exact or not private, a path outside
// the data folder (directly, by a look-alike name or through a link) that is
// touched, a link swapped in between the check and the use that is followed,
// a save-dialog path that is not let through or that lets a folder or a link
// through, a wrong key that still gets an answer, a data folder that is not
// text, that two instances share or that cannot be locked (a read-only mount, a
// folder where the lock file belongs), and leftover copies of interrupted writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "framework/uri_text.h"

// Drives a child probe process over a pair of pipes, one JSON request line in and one JSON answer
// line out, then checks the answers and what is left on disk. Probe spawns the child and takes its
// first output line as the key; call wraps a command in a request that carries this key, and
// outcome unpacks the answer into a success flag, a raw body and a JSON value. The fixture makes a
// directory per test and points XDG_DATA_HOME into it before a probe is spawned, because the child
// gets its environment at that moment. Tests of a refused start look for an empty key, exit code
// 101 and the text on stderr.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// GLib returns a buffer of its own, so the text is copied out before g_free. The explicit size
// keeps zero bytes in the input: "hi" gives "aGk=", and a body with a NUL is encoded whole.
std::string b64(std::string_view s) {
  gchar* t = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(t);
  g_free(t);
  return out;
}

// The string is built from the decoded length rather than up to a terminator, so a body that
// contains zero bytes comes back complete.
std::string unb64(const std::string& s) {
  gsize n = 0;
  guchar* d = g_base64_decode(s.c_str(), &n);
  std::string out(reinterpret_cast<char*>(d), n);
  g_free(d);
  return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The probe as a child process, one request line in, one answer line out.
class Probe {
 public:
  // `stderr_file`: where the probe's error stream goes (else it is ours).
  explicit Probe(std::vector<std::string> args, const std::string& stderr_file = {}) {
    // Requests travel through `in` and answers through `out`, as the child sees them; index 0 is
    // the read end and index 1 the write end.
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in the order they are added. It must drop its copy of in[1]:
    // holding the write end of its own input, it would not see end of file when the parent closes
    // to_, and the wait in finish would hang.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (!stderr_file.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The program path becomes argv[0]. It has to go in before the pointers are collected, since
    // an insertion moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), QAVO_HOST_PROBE_PATH);
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which is a by-value parameter and so outlives
    // the spawn call. The list must end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Passing environ hands over the current environment, including the XDG_DATA_HOME that the
    // fixture or the test has set by now.
    EXPECT_EQ(posix_spawn(&pid_, QAVO_HOST_PROBE_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent now holds just its own two ends. Had it kept out[1] open, read_line would block
    // after the child's exit instead of reaching end of file.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    // Blocks until the child prints a line or exits. A child that ends without printing leaves the
    // key empty, which is how the tests recognise a start that was refused.
    key_ = read_line();
  }
  // The input is closed before the wait, so that the child sees end of file and can end; the other
  // order would leave both sides waiting. The checks skip whatever finish or wait_exit_after has
  // already closed or reaped.
  ~Probe() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  const std::string& key() const { return key_; }

  // Strictly one request, then one answer. dump() without an indent escapes line breaks inside
  // strings, so the request stays on one line. If the child has gone, the answer is empty, the
  // expectation fails and a discarded value is returned.
  json send(const json& request) {
    std::string line = request.dump() + "\n";
    std::fputs(line.c_str(), to_);
    // A stream on a pipe is buffered in full, so without the flush the request could stay here
    // while read_line waits for its answer.
    std::fflush(to_);
    std::string answer = read_line();
    json parsed = json::parse(answer, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer;
    return parsed;
  }

  // A command call with the run's key from our own page.
  json call(const std::string& command, const json& args = json::object(), json headers = json::object(),
            std::optional<std::string> raw = std::nullopt) {
    // The headers are a copy, so what the caller passed, such as path and options, is sent along
    // with these fixed ones.
    headers["Origin"] = "qavo://localhost";
    headers["Qavo-Callback"] = "1";
    headers["Qavo-Error"] = "2";
    // A key given by the caller is kept, which is how a test sends a wrong one.
    if (!headers.contains("Qavo-Invoke-Key")) headers["Qavo-Invoke-Key"] = key_;
    // It is the presence of raw that decides, not its content: an empty raw string is still sent
    // as octets, and args is then ignored.
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    // The command is one encoded path segment, so "plugin:app|name" becomes "plugin%3Aapp%7Cname".
    // The body is base64 so that arbitrary bytes fit into a JSON string.
    return send({{"method", "POST"},
                 {"uri", "ipc://localhost/" + qavo::percent_encode_component(command)},
                 {"headers", headers},
                 {"body_b64", b64(raw ? *raw : args.dump())}});
  }

  // Closes the probe's input and returns its exit code.
  int finish() {
    if (to_) std::fclose(to_);
    // Cleared, like pid_ below, so that the destructor neither closes the stream twice nor waits
    // for a process already reaped.
    to_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // An exit code lies between 0 and 255, so -1 stands apart as an end by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends one line that ends the process and returns its exit code.
  int wait_exit_after(const std::string& line) {
    // Unlike send, this reads no answer, because the request is expected to end the process before
    // one is written.
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::fclose(to_);
    to_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Returns the text without its line break. End of file and a blank line both give an empty
  // string.
  std::string read_line() {
    std::string line;
    // An int, so that the byte 0xFF stays distinct from EOF.
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }
  // -1 means there is no child left to wait for.
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string key_;
};

// The outcome of a call: ok and the JSON value, or the raw body for raw answers.
struct Outcome {
  bool ok = false;
  // Stays null unless the answer's content type is JSON; file text is read from raw instead.
  json value;
  std::string raw;
};

// A command that fails still answers with status 200; success or failure is in the
// Qavo-Response-Status header. The answer must have a headers object, so the {"dropped": true}
// reply to a wrong key must not be passed in here.
Outcome outcome(const json& answer) {
  Outcome o;
  EXPECT_EQ(answer.value("status", 0), 200) << answer.dump();
  o.ok = answer["headers"].value("Qavo-Response-Status", "") == "ok";
  o.raw = unb64(answer.value("body_b64", ""));
  if (answer["headers"].value("Content-Type", "") == "application/json") o.value = json::parse(o.raw, nullptr, false);
  return o;
}

// Probes are locals of the test bodies, so they have ended before TearDown removes the directory
// they work in.
class HostProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run side by side out of each
    // other's files; a leftover with the same name is cleared first.
    root_ = fs::temp_directory_path() / ("host-probe-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "xdg");
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    // Named but not created, so a test decides whether the folder exists before its probe starts.
    data_ = root_ / "data" / "_qavo_storage_";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The option takes the parent folder, while the files the tests work on lie in data_, which is
  // `_qavo_storage_` below it. Arguments from the test come before it.
  std::unique_ptr<Probe> start(std::vector<std::string> extra = {}) {
    extra.push_back("--data-dir");
    extra.push_back((root_ / "data").string());
    return std::make_unique<Probe>(extra);
  }

  // The body is the file's content, so the path and the options go in headers. The path is
  // percent-encoded; the options are sent exactly as given, which lets a test send malformed JSON.
  Outcome write(Probe& p, const fs::path& file, const std::string& content, std::optional<std::string> options = {}) {
    json headers = {{"path", qavo::percent_encode_component(file.string())}};
    if (options) headers["options"] = *options;
    return outcome(p.call("plugin:fs|write_text_file", {}, headers, content));
  }

  fs::path root_, data_;
};

TEST_F(HostProbe, StartUpCommandsAnswerWhatThePageBootsFrom) {
  auto p = start();
  EXPECT_EQ(p->key().size(), 20u);
  Outcome name = outcome(p->call("plugin:app|name"));
  EXPECT_TRUE(name.ok);
  EXPECT_EQ(name.value, "Qavo");
  Outcome cli = outcome(p->call("plugin:cli|cli_matches"));
  EXPECT_EQ(cli.value["args"]["data-dir"]["value"], (root_ / "data").string());
  // The answer must be a folder directly below XDG_DATA_HOME; its own name is not checked.
  Outcome dir = outcome(p->call("plugin:path|resolve_directory", {{"directory", 14}}));
  EXPECT_TRUE(dir.ok);
  EXPECT_EQ(fs::path(dir.value.get<std::string>()).parent_path(), root_ / "xdg");
  Outcome joined = outcome(p->call("plugin:path|join", {{"paths", {"/a/b", "_qavo_storage_", "secrets.txt"}}}));
  EXPECT_EQ(joined.value, "/a/b/_qavo_storage_/secrets.txt");
  // A page request goes through send without a key header and is still answered with status 200.
  Outcome page = outcome(p->send({{"method", "GET"}, {"uri", "qavo://localhost/settings"}}));
  EXPECT_NE(page.raw.find("<html"), std::string::npos);
}

TEST_F(HostProbe, TheDataFolderIsPrivateAndWritesAreExactAndAtomic) {
  auto p = start();
  const std::string folder = data_.string();
  for (int i = 0; i < 2; ++i) {  // a second mkdir of an existing folder succeeds too
    Outcome made = outcome(p->call("plugin:fs|mkdir", {{"path", folder}, {"options", {{"recursive", true}}}}));
    EXPECT_TRUE(made.ok) << made.raw;
    EXPECT_TRUE(made.value.is_null());
  }
  // Mode 0700: the owner has full access, the group and others none.
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path file = data_ / "secrets.txt";
  // 5000 letters, a two-byte character and a line break make 5003 bytes, so a write cut short or
  // altered in its encoding shows up in the comparison.
  const std::string long_text = std::string(5000, 'a') + "\xC3\xA9\n";
  EXPECT_TRUE(write(*p, file, long_text).ok);
  EXPECT_EQ(slurp(file), long_text);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Shorter content replaces it whole, with options absent, malformed or given.
  for (std::optional<std::string> options : {std::optional<std::string>(), std::optional<std::string>("{not json"),
                                             std::optional<std::string>(R"({"append":false,"create":true})")}) {
    // Five bytes replace 5003 on the first pass; a write that did not drop the old content would
    // leave a tail behind "short".
    EXPECT_TRUE(write(*p, file, "short", options).ok);
    EXPECT_EQ(slurp(file), "short");
  }
  EXPECT_TRUE(write(*p, file, "+more", R"({"append":true})").ok);
  EXPECT_EQ(slurp(file), "short+more");
  // createNew must refuse a file that exists, and the refusal must leave its content alone.
  Outcome exclusive = write(*p, file, "x", R"({"createNew":true})");
  EXPECT_FALSE(exclusive.ok);
  EXPECT_EQ(slurp(file), "short+more");
  // No temporary file is left beside it.
  int entries = 0;
  // Adds 1 for each regular file, so the expected total of 1 is secrets.txt alone.
  for (auto& e : fs::directory_iterator(data_)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);

  Outcome read = outcome(p->call("plugin:fs|read_text_file", {{"path", file.string()}}));
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.raw, "short+more");
  EXPECT_TRUE(outcome(p->call("plugin:fs|exists", {{"path", file.string()}})).value.get<bool>());
  // A missing file is a successful answer of false here, whereas reading or removing one is a
  // failure.
  Outcome missing_exists = outcome(p->call("plugin:fs|exists", {{"path", (data_ / "nope.txt").string()}}));
  EXPECT_TRUE(missing_exists.ok);
  EXPECT_FALSE(missing_exists.value.get<bool>());
}

TEST_F(HostProbe, CommandFailuresCarryTheirTexts) {
  auto p = start();
  ASSERT_TRUE(outcome(p->call("plugin:fs|mkdir", {{"path", data_.string()}, {"options", {{"recursive", true}}}})).ok);
  const std::string missing = (data_ / "missing.txt").string();
  struct Case {
    std::string what;
    json answer;
    std::string starts;
  };
  // The calls run in the order written while the list is built, so all the answers are in before
  // the first check. None of them may create missing.txt, which the array write further down does.
  std::vector<Case> cases = {
      {"read missing", p->call("plugin:fs|read_text_file", {{"path", missing}}), "failed to open file at path: " + missing},
      {"remove missing", p->call("plugin:fs|remove", {{"path", missing}}), "failed to remove path: " + missing},
      {"write without path", p->call("plugin:fs|write_text_file", {}, json::object(), "x"), "missing file path"},
      {"write with a JSON object body", p->call("plugin:fs|write_text_file", {{"a", 1}}, {{"path", missing}}),
       "unexpected invoke body"},
      {"write with bad UTF-8 path", p->call("plugin:fs|write_text_file", {}, {{"path", "%FF%FE"}}, "x"),
       "path is not a valid UTF-8"},
      {"write into a missing folder",
       p->call("plugin:fs|write_text_file", {}, {{"path", qavo::percent_encode_component((data_ / "no/x.txt").string())}}, "x"),
       "failed to open file at path: " + (data_ / "no/x.txt").string()},
      {"read a file address of another host", p->call("plugin:fs|read_text_file", {{"path", "file://elsewhere/etc/passwd"}}),
       "invalid file URL: file://elsewhere/etc/passwd"},
      {"remove an empty path", p->call("plugin:fs|remove", {{"path", ""}}), "forbidden path: "},
      {"not granted", p->call("plugin:dialog|confirm"), "Command plugin:dialog|confirm not allowed by ACL"},
      {"message dialog", p->call("plugin:dialog|message"), "Command plugin:dialog|message not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = outcome(c.answer);
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(o.value.is_string()) << o.raw;
    // Searching backwards from position 0 makes this a prefix test, so the message may go on after
    // the expected start, for example with the system's reason.
    EXPECT_EQ(o.value.get<std::string>().rfind(c.starts, 0), 0u) << o.value;
  }
  // A JSON array of numbers is accepted as the body too.
  Outcome numbers = outcome(p->call("plugin:fs|write_text_file", json::array({104, 105}),
                                    {{"path", qavo::percent_encode_component(missing)}}));
  EXPECT_TRUE(numbers.ok);
  // 104 and 105 are the bytes of "hi".
  EXPECT_EQ(slurp(missing), "hi");
}

TEST_F(HostProbe, PathsOutsideTheDataFolderAreForbiddenAndLeftUntouched) {
  auto p = start();
  ASSERT_TRUE(outcome(p->call("plugin:fs|mkdir", {{"path", data_.string()}, {"options", {{"recursive", true}}}})).ok);
  // This name begins with the data folder's name, so a check that compared plain string prefixes
  // would let it through.
  fs::create_directories(root_ / "data" / "_qavo_storage_evil");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "keep.txt") << "keep";
  // A path through this link is inside the folder by its text and outside once resolved.
  fs::create_symlink(root_ / "outside", data_ / "link");

  const std::string paths[] = {
      (root_ / "outside" / "keep.txt").string(),
      (root_ / "data" / "_qavo_storage_evil" / "x.txt").string(),
      (data_ / ".." / ".." / "outside" / "keep.txt").string(),
      (data_ / "link" / "keep.txt").string(),
      "relative.txt",
      "/etc/passwd",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // All four calls are made before the first check. exists is refused as well, so its answer
    // does not reveal whether an outside file is there.
    for (const json& answer : {p->call("plugin:fs|read_text_file", {{"path", path}}),
                               p->call("plugin:fs|exists", {{"path", path}}),
                               p->call("plugin:fs|remove", {{"path", path}}),
                               p->call("plugin:fs|write_text_file", {}, {{"path", qavo::percent_encode_component(path)}}, "bad")}) {
      Outcome o = outcome(answer);
      EXPECT_FALSE(o.ok);
      // The message repeats the path as it was sent, with ".." left in place.
      EXPECT_EQ(o.value, "forbidden path: " + path);
    }
  }
  EXPECT_EQ(slurp(root_ / "outside" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(root_ / "data" / "_qavo_storage_evil" / "x.txt"));

  // A link inside the folder is removed itself, not the file it points to.
  std::ofstream(data_ / "inner.txt") << "inner";
  fs::create_symlink(data_ / "inner.txt", data_ / "alias");
  EXPECT_TRUE(outcome(p->call("plugin:fs|remove", {{"path", (data_ / "alias").string()}})).ok);
  // symlink_status looks at the link itself. A plain exists follows links, so it would report on
  // the target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "alias")));
  EXPECT_EQ(slurp(data_ / "inner.txt"), "inner");

  // Delete-all removes the folder and its links, never what they point to.
  Outcome removed = outcome(p->call("plugin:fs|remove", {{"path", data_.string()}, {"options", {{"recursive", true}}}}));
  EXPECT_TRUE(removed.ok) << removed.raw;
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(slurp(root_ / "outside" / "keep.txt"), "keep");
}

TEST_F(HostProbe, OnlyThePathTheSaveDialogReturnedBecomesWritable) {
  fs::create_directories(root_ / "exports");
  const fs::path chosen = root_ / "exports" / "2026-01-01-keys-export.v4.qavo.txt";
  // The answers are used up one per dialog: the first save returns the path, and "-" makes the
  // second one a cancelled dialog, which answers null.
  auto p = start({"--save-dialog-answer", chosen.string(), "--save-dialog-answer", "-"});
  EXPECT_FALSE(write(*p, chosen, "early").ok);  // not yet chosen

  json options = {{"options",
                   {{"defaultPath", chosen.filename().string()},
                    {"title", chosen.filename().string()},
                    {"filters", {{{"name", "Qavo export files"}, {"extensions", {"txt"}}}}}}}};
  Outcome saved = outcome(p->call("plugin:dialog|save", options));
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.value, chosen.string());
  EXPECT_TRUE(write(*p, chosen, "{\"state\":{}}").ok);
  EXPECT_EQ(slurp(chosen), "{\"state\":{}}");
  // The grant covers the chosen path alone, not the folder around it.
  Outcome sibling = write(*p, root_ / "exports" / "other.txt", "x");
  EXPECT_EQ(sibling.value, "forbidden path: " + (root_ / "exports" / "other.txt").string());

  Outcome cancelled = outcome(p->call("plugin:dialog|save", options));
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
}

TEST_F(HostProbe, AWrongKeyIsDroppedAndTheProbeKeepsAnswering) {
  auto p = start();
  // The wrong key has the right length of 20, so it can be told apart by its content alone.
  json dropped = p->call("plugin:app|name", json::object(), {{"Qavo-Invoke-Key", std::string(20, 'x')}});
  // A dropped call has neither status nor headers, so the whole answer is compared and outcome is
  // not used.
  EXPECT_EQ(dropped, json({{"dropped", true}}));
  json options = p->send({{"method", "OPTIONS"}, {"uri", "ipc://localhost/plugin%3Aapp%7Cname"}});
  EXPECT_EQ(options["status"], 200);
  EXPECT_TRUE(outcome(p->call("plugin:app|name")).ok);
}

TEST_F(HostProbe, ExitEndsTheProcessWithItsCode) {
  auto p = start();
  // The request is built by hand because call would go on to wait for an answer and report a
  // failure when none came.
  json headers = {{"Origin", "qavo://localhost"}, {"Qavo-Callback", "1"}, {"Qavo-Error", "2"},
                  {"Qavo-Invoke-Key", p->key()}, {"Content-Type", "application/json"}};
  // No answer comes: the process ends.
  std::string request = json({{"method", "POST"}, {"uri", "ipc://localhost/plugin%3Aprocess%7Cexit"},
                              {"headers", headers}, {"body_b64", b64("{\"code\":3}")}}).dump();
  EXPECT_EQ(p->wait_exit_after(request), 3);
}

TEST_F(HostProbe, ASaveDialogAnswerThatNamesAFolderOpensNoFileCommandOnIt) {
  // The dialog's answer is a folder with something of the user's in it.
  const fs::path folder = root_ / "Documents";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "keep.txt") << "keep";
  auto p = start({"--save-dialog-answer", folder.string()});
  // The dialog itself succeeds; what is tested is that its answer gives no access when it names a
  // folder.
  ASSERT_TRUE(outcome(p->call("plugin:dialog|save", {{"options", {{"defaultPath", "x.txt"}}}})).ok);

  const std::string path = folder.string();
  const std::string forbidden = "forbidden path: " + path;
  // The answers are collected while this array is filled, with the most destructive call first.
  // keep.txt is read at the end, so a removal that got through would be noticed.
  struct Case {
    const char* what;
    json answer;
  } cases[] = {
      {"recursive remove", p->call("plugin:fs|remove", {{"path", path}, {"options", {{"recursive", true}}}})},
      {"remove", p->call("plugin:fs|remove", {{"path", path}})},
      {"write", p->call("plugin:fs|write_text_file", {}, {{"path", qavo::percent_encode_component(path)}}, "x")},
      {"append", p->call("plugin:fs|write_text_file", {}, {{"path", qavo::percent_encode_component(path)},
                                                           {"options", R"({"append":true})"}}, "x")},
      {"read", p->call("plugin:fs|read_text_file", {{"path", path}})},
      {"exists", p->call("plugin:fs|exists", {{"path", path}})},
      {"mkdir", p->call("plugin:fs|mkdir", {{"path", path}, {"options", {{"recursive", true}}}})},
  };
  for (const auto& c : cases) {
    Outcome o = outcome(c.answer);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.value, forbidden) << c.what;
  }
  EXPECT_EQ(slurp(folder / "inner" / "keep.txt"), "keep");
}

TEST_F(HostProbe, ALinkPlacedLaterAtAGrantedPathIsRefusedNotFollowed) {
  fs::create_directories(root_ / "exports");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "secret.txt") << "SECRET";
  const fs::path chosen = root_ / "exports" / "backup.txt";
  auto p = start({"--save-dialog-answer", chosen.string()});
  ASSERT_TRUE(outcome(p->call("plugin:dialog|save", {{"options", {{"defaultPath", "backup.txt"}}}})).ok);
  ASSERT_TRUE(write(*p, chosen, "first").ok);  // the grant works for the file itself

  fs::remove(chosen);
  // The granted path is unchanged as text but now leads to a file outside, so a grant checked by
  // name alone would let these calls reach it.
  fs::create_symlink(root_ / "outside" / "secret.txt", chosen);
  const std::string forbidden = "forbidden path: " + chosen.string();
  EXPECT_EQ(write(*p, chosen, "overwritten").value, forbidden);
  EXPECT_EQ(write(*p, chosen, "+appended", R"({"append":true})").value, forbidden);
  Outcome read = outcome(p->call("plugin:fs|read_text_file", {{"path", chosen.string()}}));
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.value, forbidden);
  EXPECT_EQ(slurp(root_ / "outside" / "secret.txt"), "SECRET");

  // The folder that held it swapped for a link: refused too.
  fs::remove(chosen);
  // Now the last part of the path is no link, but its parent is: exports/backup.txt resolves to
  // outside/backup.txt. Checking just the final name would miss this.
  fs::rename(root_ / "exports", root_ / "exports-moved");
  fs::create_directory_symlink(root_ / "outside", root_ / "exports");
  EXPECT_EQ(write(*p, chosen, "overwritten").value, forbidden);
  EXPECT_FALSE(fs::exists(root_ / "outside" / "backup.txt"));
}

// A link swapped in and out beside a stream of writes, reads and appends:
// nothing may land outside, and no read may return what lies outside.
TEST_F(HostProbe, ALinkSwappedInBetweenTheCheckAndTheUseNeverReachesOutside) {
  auto p = start();
  ASSERT_TRUE(outcome(p->call("plugin:fs|mkdir", {{"path", (data_ / "sub").string()}, {"options", {{"recursive", true}}}})).ok);
  std::ofstream(data_ / "sub" / "r.txt") << "inside";
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "r.txt") << "OUTSIDE";
  fs::create_directory_symlink(outside, data_ / "alt");

  // "sub" is the real folder and the link by turns.
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = (data_ / "sub").string(), b = (data_ / "alt").string();
    while (!stop) {
      // RENAME_EXCHANGE swaps the two names in one step, so there is no moment without a "sub".
      // Failed calls are not counted.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  const fs::path w = data_ / "sub" / "w.txt", r = data_ / "sub" / "r.txt", a = data_ / "sub" / "a.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rounds = 0, outside_reads = 0, reads_ok = 0;
  // Ends after 1000 rounds or 30 seconds, whichever comes first, so a slow machine still finishes.
  for (; rounds < 1000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    // The result is ignored because both are acceptable: a write may succeed while "sub" is the
    // folder and be refused while it is the link. What counts is where the data ends up.
    write(*p, w, "w");
    Outcome read = outcome(p->call("plugin:fs|read_text_file", {{"path", r.string()}}));
    if (read.ok) ++reads_ok;
    if (read.ok && read.raw == "OUTSIDE") ++outside_reads;
    write(*p, a, "a", R"({"append":true})");
  }
  stop = true;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the whole program.
  swapper.join();
  // With few swaps the race would hardly have been tried, and clean results would prove little.
  ASSERT_GT(swaps.load(), 100) << "the link was hardly swapped";
  EXPECT_GT(reads_ok, 0) << "nothing got through at all";
  EXPECT_EQ(outside_reads, 0) << "of " << rounds << " reads";
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(outside)) found.push_back(e.path().filename().string());
  // r.txt was there from the start; a w.txt, an a.txt or a temporary file beside it would mean a
  // write had escaped.
  EXPECT_EQ(found, std::vector<std::string>{"r.txt"}) << "after " << rounds << " rounds";
  EXPECT_EQ(slurp(outside / "r.txt"), "OUTSIDE");
}

TEST_F(HostProbe, ADataDirThatIsNotUtf8EndsTheStartWithOneLineAnd101) {
  // The bytes 0xFF and 0xFE do not occur in valid UTF-8.
  const fs::path bad = root_ / "data\xff\xfe";
  const fs::path err = root_ / "stderr.txt";
  Probe p({"--data-dir", bad.string()}, err.string());
  EXPECT_EQ(p.key(), "") << "it must not start serving";
  EXPECT_EQ(p.finish(), 101);
  std::string text = slurp(err);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("not valid UTF-8"), std::string::npos) << text;
  // The message shows the bad bytes as the visible text \xFF\xFE, so the line itself stays
  // readable.
  EXPECT_NE(text.find("data\\xFF\\xFE"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(bad / "_qavo_storage_"));
}

TEST_F(HostProbe, AnAppDataFolderThatIsNotUtf8CannotBeDetermined) {
  const fs::path xdg = root_ / "xdg\xff";
  // The variable is replaced before start, since a running probe would not see the change. The
  // data folder given on the command line is still valid text, so the probe starts and just this
  // lookup fails.
  fs::create_directories(xdg);
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  auto p = start();
  Outcome dir = outcome(p->call("plugin:path|resolve_directory", {{"directory", 14}}));
  EXPECT_FALSE(dir.ok);
  EXPECT_EQ(dir.value, "unknown path: the app data folder cannot be determined");
}

TEST_F(HostProbe, ASecondProbeOnTheSameDataFolderEndsWith101AndLeavesItAlone) {
  auto first = start();
  ASSERT_EQ(first->key().size(), 20u);
  ASSERT_TRUE(outcome(first->call("plugin:fs|mkdir", {{"path", data_.string()}, {"options", {{"recursive", true}}}})).ok);
  ASSERT_TRUE(write(*first, data_ / "secrets.txt", "first").ok);
  // A temp file of a write in progress: a refused start must leave it be.
  std::ofstream(data_ / ".secrets.txt.qavo-tmp-Ab12Cd") << "in progress";

  const fs::path err = root_ / "stderr.txt";
  // first is still running and holds the folder, so this start must be refused before it prints a
  // key.
  Probe second({"--data-dir", (root_ / "data").string()}, err.string());
  EXPECT_EQ(second.key(), "");
  EXPECT_EQ(second.finish(), 101);
  std::string text = slurp(err);
  EXPECT_NE(text.find("Qavo is already running with the data folder " + data_.string()), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(data_ / ".secrets.txt.qavo-tmp-Ab12Cd"));
  EXPECT_EQ(slurp(data_ / "secrets.txt"), "first");

  // Another folder runs beside it, and the first one keeps answering.
  Probe other({"--data-dir", (root_ / "other").string()});
  // The refusal depends on the folder, not on the program: a probe with another data folder starts
  // normally beside the first.
  EXPECT_EQ(other.key().size(), 20u);
  EXPECT_TRUE(write(*first, data_ / "secrets.txt", "still mine").ok);
  EXPECT_EQ(slurp(data_ / "secrets.txt"), "still mine");
}

// A data folder that cannot be locked is refused as a second instance is: one
// line on stderr, a dialog that says why, 101, and nothing in the folder touched.
void expect_unlockable_refusal(const std::string& text, const fs::path& data, const std::string& why) {
  EXPECT_NE(text.find("host_probe: the data folder " + data.string() + " cannot be locked: " + data.string() +
                      ".lock: " + why + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("host_probe: dialog Qavo: Qavo cannot use the data folder " + data.string() +
                      ": its lock file could not be made or locked (" + data.string() + ".lock: " + why + ")."),
            std::string::npos)
      << text;
  EXPECT_EQ(slurp(data / "secrets.txt"), "sound");
  EXPECT_TRUE(fs::exists(data / ".secrets.txt.qavo-tmp-Ab12Cd"));
}

TEST_F(HostProbe, ALockFileReplacedByAFolderEndsTheStartWithADialogThatSaysWhy) {
  fs::create_directories(data_);
  std::ofstream(data_ / "secrets.txt") << "sound";
  std::ofstream(data_ / ".secrets.txt.qavo-tmp-Ab12Cd") << "left by an earlier run";
  // A directory at the lock file's path cannot be opened for writing, and the system's reason for
  // that is "Is a directory".
  fs::create_directories(root_ / "data" / "_qavo_storage_.lock");
  const fs::path err = root_ / "stderr.txt";
  Probe p({"--data-dir", (root_ / "data").string()}, err.string());
  EXPECT_EQ(p.key(), "");
  EXPECT_EQ(p.finish(), 101);
  expect_unlockable_refusal(slurp(err), data_, "Is a directory");
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "_qavo_storage_.lock"));
}

// Root ignores file modes, so only a read-only mount makes the folder unwritable;
// the mount is made in a mount namespace of the probe's own and goes with it.
TEST_F(HostProbe, ADataFolderOnAReadOnlyMountEndsTheStartWithADialogThatSaysWhy) {
  fs::create_directories(data_);
  std::ofstream(data_ / "secrets.txt") << "sound";
  std::ofstream(data_ / ".secrets.txt.qavo-tmp-Ab12Cd") << "left by an earlier run";
  const fs::path dir = root_ / "data";
  // A trial bind mount in a throwaway namespace finds out whether mounting is permitted here; it
  // vanishes with its shell, so the folder is unchanged for the real run.
  if (std::system(("unshare -m sh -c \"mount --bind '" + dir.string() + "' '" + dir.string() + "'\" 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no mount namespace here (needs root)";
  }
  const fs::path err = root_ / "stderr.txt";
  // Binding the folder onto itself turns it into a mount point, which can then be made read-only
  // without affecting the file system around it. exec replaces the shell, so the status checked
  // below is the probe's own.
  const std::string command = "unshare -m sh -c \"mount --bind '" + dir.string() + "' '" + dir.string() +
                              "' && mount -o remount,bind,ro '" + dir.string() + "' && exec '" +
                              QAVO_HOST_PROBE_PATH + "' --data-dir '" + dir.string() + "'\" </dev/null >/dev/null 2>'" +
                              err.string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101) << slurp(err);
  expect_unlockable_refusal(slurp(err), data_, "Read-only file system");
}

TEST_F(HostProbe, LeftoverTempFilesOfInterruptedWritesAreGoneOnceTheProbeStarts) {
  fs::create_directories(data_ / "sub");
  std::ofstream(data_ / "secrets.txt") << "live";
  // This file and the next have the full temp form: a leading dot, ".qavo-tmp-" and six
  // characters. The files after them miss part of it or lie in a subfolder, and must survive.
  std::ofstream(data_ / ".secrets.txt.qavo-tmp-Ab12Cd") << "an old sealed copy";
  std::ofstream(data_ / ".sync_config.txt.qavo-tmp-zZ9yY8") << "another";
  std::ofstream(data_ / "notes.txt.Ab12Cd") << "not a temp name";
  std::ofstream(data_ / ".secrets.backup") << "the user's own copy, named like a temp of old";
  std::ofstream(data_ / "sub" / ".x.txt.qavo-tmp-Ab12Cd") << "below: not the writer's";
  auto p = start();
  // No command is sent: once the key has been printed, the cleanup must already be done.
  ASSERT_EQ(p->key().size(), 20u);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(data_)) left.push_back(fs::relative(e.path(), data_).string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".secrets.backup", "notes.txt.Ab12Cd", "secrets.txt", "sub",
                                            "sub/.x.txt.qavo-tmp-Ab12Cd"}));
}

}  // namespace
