// What these tests catch: an invoke key of the wrong form or drawn twice the
// same; a configuration record whose window, identity or plug-in settings
// drifted from what the page and the update service rely on; a context that
// is built although a fixed text does not parse, or not built on its thread;
// an inspector variable left for the engine to open a listener with.
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <stdexcept>

#include "config/app_config.h"
#include "framework/app.h"
#include "framework/gtk/automation.h"
#include "framework/gtk/web_view.h"
#include "framework/joined_thread.h"
#include "platform/platform.h"
#include "plugins/plugin_list.h"

namespace qavo {
namespace {

// Z85 turns each 4 bytes, read as one big-endian number, into 5 base-85 digits, so 8 bytes give 10
// characters. The cases cover a known vector, both ends of the range and a bad length.
TEST(Z85, EncodesTheReferenceVector) {
  // The example that Z85's own definition gives.
  EXPECT_EQ(z85_encode({0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}), "HelloWorld");
  EXPECT_EQ(z85_encode({0, 0, 0, 0}), "00000");
  // The largest word, 4294967295, splits into the base-85 digits 82, 23, 54, 12 and 0, which the
  // alphabet writes as %, n, S, c and 0.
  EXPECT_EQ(z85_encode({0xFF, 0xFF, 0xFF, 0xFF}), "%nSc0");
  // Z85 has no padding, so a bad length gives an empty string, not an error. A caller has to check
  // the length itself if it must tell this from empty input.
  EXPECT_EQ(z85_encode({1, 2, 3}), "");  // not a multiple of 4
}

// Twenty characters stand for 16 random bytes, since 16 / 4 * 5 = 20. Each pass builds a new
// builder, so the keys must differ even within one process.
TEST(InvokeKey, IsTwentyZ85CharactersAndNewEachRun) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto builder = AppBuilder::create({"qavo"});
    ASSERT_TRUE(builder.ok());
    const std::string& key = (*builder)->invoke_key();
    EXPECT_EQ(key.size(), 20u);
    // The search finds the first character outside the 85 allowed ones; npos means that there is
    // none.
    EXPECT_EQ(key.find_first_not_of(
                  "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#"),
              std::string::npos);
    keys.insert(key);
  }
  // A set drops duplicates, so the count reaches 8 only if no two draws gave the same key.
  EXPECT_EQ(keys.size(), 8u);
}

// Stands in for the real platform. Only the random source fails; the other calls return plain
// values, so an error from the builder can be traced to the missing entropy.
class FailingRandom final : public platform::Platform {
 public:
  Result<void> random_bytes(std::span<std::uint8_t>) override { return make_error("no entropy"); }
  Result<std::filesystem::path> roaming_data_dir() override { return std::filesystem::path("/x"); }
  Result<void> spawn(const std::filesystem::path&, const std::vector<std::string>&) override { return {}; }
  Result<void> start_installer(const std::filesystem::path&, const std::vector<std::string>&) override {
    return {};
  }
  platform::UpdateTarget update_target() const override { return {}; }
  void task_dialog(const std::string&, const std::string&) override {}
  Result<std::filesystem::path> current_executable() override { return std::filesystem::path("/x"); }
};

// Without random bytes there must be no builder at all, rather than one with a weak or empty key.
// The platform's error text comes through unchanged.
TEST(InvokeKey, FailingRandomSourceFailsTheBuilder) {
  FailingRandom platform;
  auto builder = AppBuilder::create({"qavo"}, platform);
  ASSERT_FALSE(builder.ok());
  EXPECT_EQ(builder.error(), "no entropy");
}

TEST(AppConfigRecord, MainWindowAndIdentity) {
  const AppConfig& c = config::app_config();
  EXPECT_EQ(c.product_name, "Qavo");
  EXPECT_EQ(c.version, "2.1.1");
  // Only the part after the last dot is compared. With no dot, npos + 1 wraps to 0 and the whole
  // identifier is compared.
  EXPECT_EQ(c.identifier.substr(c.identifier.rfind('.') + 1), "qavoly");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Qavo");
  EXPECT_EQ(w.width, 1024);
  EXPECT_EQ(w.height, 800);
  EXPECT_TRUE(w.resizable);
  // With no x and no centring, the record asks for neither a horizontal position nor the middle of
  // the screen.
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.devtools);
  // The window holds a url that the origin turns into the full address, so this checks the two
  // settings together.
  EXPECT_EQ(c.origin.page_url(w.url), "qavo://localhost/index.html");
  EXPECT_FALSE(c.security.csp.has_value());
}

TEST(AppConfigRecord, PluginSettingsForCliAndUpdaterOnly) {
  const auto& plugins = config::app_config().plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.begin().key(), "cli");
  const auto& cli = plugins["cli"];
  EXPECT_EQ(cli["description"], "Qavo: Qavo is time-based 2FA tokens manager");
  // The text is the product name, a colon and a space (6 characters) before the 37-character
  // package description, which makes 43.
  EXPECT_EQ(cli["description"].get<std::string>().size(), 43u);
  ASSERT_EQ(cli["args"].size(), 1u);
  EXPECT_EQ(cli["args"][0]["name"], "data-dir");
  EXPECT_EQ(cli["args"][0]["short"], "d");
  EXPECT_EQ(cli["args"][0]["takesValue"], true);
  EXPECT_EQ(cli["args"][0]["multipleOccurrences"], false);

  const auto& updater = plugins["updater"];
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(endpoint.find("/releases/manifests/{{target}}/latest.json"), std::string::npos);
  // The target is the one placeholder of these four that the endpoint may carry; the loop makes
  // sure that the other three stay out of the address.
  for (const char* other : {"{{current_version}}", "{{arch}}", "{{bundle_type}}"}) {
    EXPECT_EQ(endpoint.find(other), std::string::npos) << other;
  }
  std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
}

TEST(ApplicationContext, BuildsPackageInfoAndScopeFromTheDataDirectory) {
  auto ctx = config::build_generated_context({AssetBinding{}, "/home/u/.local/share/app"});
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Qavo");
  EXPECT_EQ(ctx->package.version.to_string(), "2.1.1");
  EXPECT_EQ(ctx->package.version.major, 2u);
  EXPECT_TRUE(ctx->package.version.pre.empty());
  EXPECT_EQ(ctx->package.description, "Qavo is time-based 2FA tokens manager");
  EXPECT_EQ(ctx->package.description.size(), 37u);
  EXPECT_EQ(ctx->package.package_name, "qavoly");
  // An ASSERT, because the next lines dereference the pointer and a null one would crash the test
  // program.
  ASSERT_NE(ctx->permissions.fs_scope, nullptr);
  // The scope is tied to the data directory given above and opens the storage folder in it, but
  // not a file lying beside that folder.
  EXPECT_TRUE(ctx->permissions.fs_scope->allows("/home/u/.local/share/app/_qavo_storage_/secrets.txt"));
  EXPECT_FALSE(ctx->permissions.fs_scope->allows("/home/u/.local/share/app/.window-state.json"));
}

TEST(WindowIcon, IsThirtyTwoPixelsOfRgbaFromTheCompiledInImage) {
  auto ctx = config::build_generated_context({AssetBinding{}, "/srv/data"});
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->window_icon.width, 32u);
  EXPECT_EQ(ctx->window_icon.height, 32u);
  // 32 * 32 pixels at 4 bytes each make 4096 bytes.
  ASSERT_EQ(ctx->window_icon.rgba.size(), 4096u);
  // Not a blank square: some pixel is opaque.
  bool opaque = false;
  // Alpha is the fourth byte of an RGBA pixel, so the walk starts at 3 and steps by 4, visiting
  // 1024 alpha values; 255 is fully opaque.
  for (std::size_t i = 3; i < ctx->window_icon.rgba.size(); i += 4) opaque = opaque || ctx->window_icon.rgba[i] == 255;
  EXPECT_TRUE(opaque);
}

// An unreadable image and an empty one both give an icon with no pixels. Callers recognise a
// missing icon by the empty rgba, as no error is returned.
TEST(WindowIcon, ImageThatDoesNotDecodeGivesNoIconRatherThanAFailure) {
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_TRUE(config::decode_window_icon(junk, 32).rgba.empty());
  EXPECT_TRUE(config::decode_window_icon({}, 32).rgba.empty());
}

TEST(ApplicationContext, RelativeDataDirectoryIsRefused) {
  EXPECT_FALSE(config::build_generated_context({AssetBinding{}, "relative"}).ok());
}

TEST(ApplicationContext, ContextThreadHandsTheContextBack) {
  auto ctx = config::run_context_thread({AssetBinding{}, "/srv/data"});
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->config.windows.at(0).label, "main");
  // The same relative path that the builder refuses directly must also come back as an error
  // through the thread, with a prefix that names the failed step.
  auto failed = config::run_context_thread({AssetBinding{}, "rel"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("building the application context failed", 0), 0u);
}

// The body writes to locals of the test by reference. That needs no lock, because the call returns
// only after the join and the values are read after that.
TEST(ContextThread, RunsWithAnEightMebibyteStackAndIsJoined) {
  std::size_t stack = 0;
  // Linux limits a thread name to 15 characters and the terminating zero, so 16 bytes hold any
  // name.
  char name[16] = {};
  bool ran = false;
  auto r = run_joined_thread(config::kContextThreadStack, "qavo-context", [&] {
    pthread_attr_t attr;
    // A failed ASSERT here leaves only the lambda, not the test; ran then stays false and the
    // check after the join reports it.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    ran = true;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(ran) << "joined before returning";
  EXPECT_EQ(stack, 8u * 1024u * 1024u);
  EXPECT_STREQ(name, "qavo-context");
}

// An exception that leaves a thread's start function ends the whole process, so the runner has to
// catch it. The caller gets a fixed text, without the exception's own message.
TEST(ContextThread, ThrowingBodyIsAFailureNotACrash) {
  auto r = run_joined_thread(config::kContextThreadStack, "t", [] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the thread ended abnormally");
}

TEST(ContextThread, StackThatCannotBeHadFailsWithTheSystemError) {
  // Far beyond any address space: the thread cannot be created.
  auto r = run_joined_thread(std::size_t{1} << 62, "t", [] {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("unable to create thread with ", 0), 0u) << r.error();
}

// The order is part of the contract, so whole lists are compared; a plugin that is added, lost or
// moved fails the test.
TEST(PluginOrder, SixPluginsInRegistrationOrderThenTheServices) {
  std::vector<std::string> names;
  for (const auto& p : plugins::plugins_in_order()) names.emplace_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"dialog", "fs", "process", "updater", "cli", "window-state"}));
  std::vector<std::string> services;
  for (const auto& p : plugins::services_in_order()) services.emplace_back(p->name());
  EXPECT_EQ(services, (std::vector<std::string>{"path", "app"}));
}

// The tag tells apart two plugins of the same name. The name is stored as an owned string because
// name() hands out a view into it, valid as long as the plugin lives.
class Named final : public Plugin {
 public:
  Named(std::string name, int tag) : name_(std::move(name)), tag_(tag) {}
  std::string_view name() const override { return name_; }
  int tag() const { return tag_; }

 private:
  std::string name_;
  int tag_;
};

TEST(PluginRegistryTest, SecondPluginOfANameReplacesTheFirstInItsPlace) {
  PluginRegistry r;
  r.add(std::make_unique<Named>("a", 1));
  r.add(std::make_unique<Named>("b", 2));
  // The third add reuses the name of the first: the list stays a, b instead of becoming b, a or a,
  // b, a, and looking up a now gives tag 3.
  r.add(std::make_unique<Named>("a", 3));
  EXPECT_EQ(r.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(static_cast<Named*>(r.find("a"))->tag(), 3);
  EXPECT_EQ(r.find("c"), nullptr);
}

// The slash after the host matters: without it, localhost.evil and localhost@evil would pass a
// plain prefix test although they name another host. The ipc scheme is refused too, as a page may
// not be opened there.
TEST(Navigation, StaysOnTheProgramOrigin) {
  const OriginConfig& origin = config::app_config().origin;
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"qavo://localhost/index.html", true},
      {"qavo://localhost/settings?x=1#y", true},
      {"qavo://localhost/", true},
      {"qavo://localhost", false},
      {"qavo://localhost.evil/index.html", false},
      {"qavo://localhost@evil/index.html", false},
      {"qavo://other/index.html", false},
      {"ipc://localhost/plugin%3Aapp%7Cname", false},
      {"https://localhost/index.html", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web_view::navigation_allowed(c.uri, origin), c.allowed) << c.uri;
}

// Names that begin with WEBKIT_INSPECTOR are dropped, with case taken into account. The second
// argument stands for an automation build, which spares WEBKIT_INSPECTOR_SERVER by its exact name,
// so the _EXTRA variant still goes.
TEST(ListenerVariables, EveryInspectorVariableGoesButTheDriversOwnInAnAutomationBuild) {
  struct Case {
    const char* name;
    bool dropped_in_release;
    bool dropped_under_automation;
  } cases[] = {
      {"WEBKIT_INSPECTOR_SERVER", true, false},
      {"WEBKIT_INSPECTOR_HTTP_SERVER", true, true},
      {"WEBKIT_INSPECTOR", true, true},
      {"WEBKIT_INSPECTOR_SERVER_EXTRA", true, true},
      {"WEBKIT_INSPECTOR_PORT", true, true},
      {"WEBKIT_DEBUG", false, false},
      {"XDG_DATA_HOME", false, false},
      {"webkit_inspector_server", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automation::dropped_at_start(c.name, false), c.dropped_in_release) << c.name;
    EXPECT_EQ(automation::dropped_at_start(c.name, true), c.dropped_under_automation) << c.name;
  }
}

// Works on the real environment of the test process. The made-up name WEBKIT_INSPECTOR_ANY shows
// that names are matched by their beginning and not looked up in a fixed list.
TEST(ListenerVariables, AreGoneFromTheEnvironmentAfterTheDrop) {
  g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:1", TRUE);
  g_setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:2", TRUE);
  g_setenv("WEBKIT_INSPECTOR_ANY", "x", TRUE);
  g_setenv("QAVO_UNRELATED", "kept", TRUE);
  automation::drop_listener_variables();
  EXPECT_EQ(g_getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);
  EXPECT_EQ(g_getenv("WEBKIT_INSPECTOR_ANY"), nullptr);
  EXPECT_STREQ(g_getenv("QAVO_UNRELATED"), "kept");
#ifdef QAVO_AUTOMATION
  EXPECT_STREQ(g_getenv("WEBKIT_INSPECTOR_SERVER"), "127.0.0.1:2");
#else
  EXPECT_EQ(g_getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
#endif
  // Removes what can outlive the drop, so that later tests in this process don't inherit it.
  // Unsetting a variable that is already gone does no harm.
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "QAVO_UNRELATED"}) g_unsetenv(name);
}

// Numbers compare as numbers (2.10.0 is above 2.9.9, and pre-release 2 is below 10), a pre-release
// ranks below its release, words rank above numbers, a longer pre-release wins when the rest is
// equal, and build data doesn't count.
TEST(SemVerOrder, PrecedenceAsTheStandardSays) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  } cases[] = {{"2.1.1", "2.1.1", 0},          {"2.1.2", "2.1.1", 1},         {"2.10.0", "2.9.9", 1},
               {"2.1.1-rc.1", "2.1.1", -1},     {"2.1.1-alpha", "2.1.1-beta", -1}, {"1.0.0-2", "1.0.0-10", -1},
               {"1.0.0-a", "1.0.0-1", 1},       {"1.0.0-a.b", "1.0.0-a", 1},   {"1.0.0+b1", "1.0.0+b2", 0}};
  for (const auto& c : cases) {
    auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    auto cmp = compare(*a, *b);
    // Reduces the ordering to 1, 0 or -1, so that it can be compared with the table and printed on
    // failure.
    EXPECT_EQ((cmp > 0) - (cmp < 0), c.order) << c.a << " vs " << c.b;
  }
  // Refused are a missing or fourth number, leading zeros in the core or in a numeric pre-release
  // part, letters among the numbers, and a hyphen or plus with nothing after it.
  for (const char* bad : {"", "2.1", "2.1.1.0", "02.1.1", "2.1.x", "v2.1.1", "2.1.1-", "2.1.1-01", "2.1.1+"}) {
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qavo
