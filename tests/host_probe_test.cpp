// What these tests catch, through host_probe (the real context, permission set,
// file-system scope and commands, no display): a command that answers with the
// wrong text or shape, a write that is not exact or not private, a path outside
// the data folder (directly, by a look-alike name or through a link) that is
// touched, a save-dialog path that is not let through, and a wrong key that
// still gets an answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "framework/uri_text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string b64(std::string_view s) {
  gchar* t = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(t);
  g_free(t);
  return out;
}

std::string unb64(const std::string& s) {
  gsize n = 0;
  guchar* d = g_base64_decode(s.c_str(), &n);
  std::string out(reinterpret_cast<char*>(d), n);
  g_free(d);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The probe as a child process, one request line in, one answer line out.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), QAVO_HOST_PROBE_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, QAVO_HOST_PROBE_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    key_ = read_line();
  }
  ~Probe() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  const std::string& key() const { return key_; }

  json send(const json& request) {
    std::string line = request.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    std::string answer = read_line();
    json parsed = json::parse(answer, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer;
    return parsed;
  }

  // A command call with the run's key from our own page.
  json call(const std::string& command, const json& args = json::object(), json headers = json::object(),
            std::optional<std::string> raw = std::nullopt) {
    headers["Origin"] = "qavo://localhost";
    headers["Qavo-Callback"] = "1";
    headers["Qavo-Error"] = "2";
    if (!headers.contains("Qavo-Invoke-Key")) headers["Qavo-Invoke-Key"] = key_;
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    return send({{"method", "POST"},
                 {"uri", "ipc://localhost/" + qavo::percent_encode_component(command)},
                 {"headers", headers},
                 {"body_b64", b64(raw ? *raw : args.dump())}});
  }

  // Sends one line that ends the process and returns its exit code.
  int wait_exit_after(const std::string& line) {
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
  std::string read_line() {
    std::string line;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string key_;
};

// The outcome of a call: ok and the JSON value, or the raw body for raw answers.
struct Outcome {
  bool ok = false;
  json value;
  std::string raw;
};

Outcome outcome(const json& answer) {
  Outcome o;
  EXPECT_EQ(answer.value("status", 0), 200) << answer.dump();
  o.ok = answer["headers"].value("Qavo-Response-Status", "") == "ok";
  o.raw = unb64(answer.value("body_b64", ""));
  if (answer["headers"].value("Content-Type", "") == "application/json") o.value = json::parse(o.raw, nullptr, false);
  return o;
}

class HostProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("host-probe-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "xdg");
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    data_ = root_ / "data" / "_qavo_storage_";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Probe> start(std::vector<std::string> extra = {}) {
    extra.push_back("--data-dir");
    extra.push_back((root_ / "data").string());
    return std::make_unique<Probe>(extra);
  }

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
  Outcome dir = outcome(p->call("plugin:path|resolve_directory", {{"directory", 14}}));
  EXPECT_TRUE(dir.ok);
  EXPECT_EQ(fs::path(dir.value.get<std::string>()).parent_path(), root_ / "xdg");
  Outcome joined = outcome(p->call("plugin:path|join", {{"paths", {"/a/b", "_qavo_storage_", "secrets.txt"}}}));
  EXPECT_EQ(joined.value, "/a/b/_qavo_storage_/secrets.txt");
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
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path file = data_ / "secrets.txt";
  const std::string long_text = std::string(5000, 'a') + "\xC3\xA9\n";
  EXPECT_TRUE(write(*p, file, long_text).ok);
  EXPECT_EQ(slurp(file), long_text);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Shorter content replaces it whole, with options absent, malformed or given.
  for (std::optional<std::string> options : {std::optional<std::string>(), std::optional<std::string>("{not json"),
                                             std::optional<std::string>(R"({"append":false,"create":true})")}) {
    EXPECT_TRUE(write(*p, file, "short", options).ok);
    EXPECT_EQ(slurp(file), "short");
  }
  EXPECT_TRUE(write(*p, file, "+more", R"({"append":true})").ok);
  EXPECT_EQ(slurp(file), "short+more");
  Outcome exclusive = write(*p, file, "x", R"({"createNew":true})");
  EXPECT_FALSE(exclusive.ok);
  EXPECT_EQ(slurp(file), "short+more");
  // No temporary file is left beside it.
  int entries = 0;
  for (auto& e : fs::directory_iterator(data_)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);

  Outcome read = outcome(p->call("plugin:fs|read_text_file", {{"path", file.string()}}));
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.raw, "short+more");
  EXPECT_TRUE(outcome(p->call("plugin:fs|exists", {{"path", file.string()}})).value.get<bool>());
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
      {"not granted", p->call("plugin:dialog|confirm"), "Command plugin:dialog|confirm not allowed by ACL"},
      {"message dialog", p->call("plugin:dialog|message"), "Command plugin:dialog|message not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = outcome(c.answer);
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(o.value.is_string()) << o.raw;
    EXPECT_EQ(o.value.get<std::string>().rfind(c.starts, 0), 0u) << o.value;
  }
  // A JSON array of numbers is accepted as the body too.
  Outcome numbers = outcome(p->call("plugin:fs|write_text_file", json::array({104, 105}),
                                    {{"path", qavo::percent_encode_component(missing)}}));
  EXPECT_TRUE(numbers.ok);
  EXPECT_EQ(slurp(missing), "hi");
}

TEST_F(HostProbe, PathsOutsideTheDataFolderAreForbiddenAndLeftUntouched) {
  auto p = start();
  ASSERT_TRUE(outcome(p->call("plugin:fs|mkdir", {{"path", data_.string()}, {"options", {{"recursive", true}}}})).ok);
  fs::create_directories(root_ / "data" / "_qavo_storage_evil");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "keep.txt") << "keep";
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
    for (const json& answer : {p->call("plugin:fs|read_text_file", {{"path", path}}),
                               p->call("plugin:fs|exists", {{"path", path}}),
                               p->call("plugin:fs|remove", {{"path", path}}),
                               p->call("plugin:fs|write_text_file", {}, {{"path", qavo::percent_encode_component(path)}}, "bad")}) {
      Outcome o = outcome(answer);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.value, "forbidden path: " + path);
    }
  }
  EXPECT_EQ(slurp(root_ / "outside" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(root_ / "data" / "_qavo_storage_evil" / "x.txt"));

  // A link inside the folder is removed itself, not the file it points to.
  std::ofstream(data_ / "inner.txt") << "inner";
  fs::create_symlink(data_ / "inner.txt", data_ / "alias");
  EXPECT_TRUE(outcome(p->call("plugin:fs|remove", {{"path", (data_ / "alias").string()}})).ok);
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
  Outcome sibling = write(*p, root_ / "exports" / "other.txt", "x");
  EXPECT_EQ(sibling.value, "forbidden path: " + (root_ / "exports" / "other.txt").string());

  Outcome cancelled = outcome(p->call("plugin:dialog|save", options));
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
}

TEST_F(HostProbe, AWrongKeyIsDroppedAndTheProbeKeepsAnswering) {
  auto p = start();
  json dropped = p->call("plugin:app|name", json::object(), {{"Qavo-Invoke-Key", std::string(20, 'x')}});
  EXPECT_EQ(dropped, json({{"dropped", true}}));
  json options = p->send({{"method", "OPTIONS"}, {"uri", "ipc://localhost/plugin%3Aapp%7Cname"}});
  EXPECT_EQ(options["status"], 200);
  EXPECT_TRUE(outcome(p->call("plugin:app|name")).ok);
}

TEST_F(HostProbe, ExitEndsTheProcessWithItsCode) {
  auto p = start();
  json headers = {{"Origin", "qavo://localhost"}, {"Qavo-Callback", "1"}, {"Qavo-Error", "2"},
                  {"Qavo-Invoke-Key", p->key()}, {"Content-Type", "application/json"}};
  // No answer comes: the process ends.
  std::string request = json({{"method", "POST"}, {"uri", "ipc://localhost/plugin%3Aprocess%7Cexit"},
                              {"headers", headers}, {"body_b64", b64("{\"code\":3}")}}).dump();
  EXPECT_EQ(p->wait_exit_after(request), 3);
}

}  // namespace
