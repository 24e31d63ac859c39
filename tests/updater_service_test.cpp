// What these tests catch, against a local HTTPS update service: a release
// missed or offered wrongly, request headers the service does not get,
// download events out of order or miscounted, a plain-http manifest, package
// or redirect followed, a short, endless or unsigned body accepted, a failed
// package left on disk, and a verified Linux package started with other
// arguments than the program's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "updater/minisign.h"
#include "updater/test_kit.h"
#include "updater/update_client.h"

namespace qavo::updater {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::json;

// The published manifests carry the key linux-x86_64 without the bundle type, so this program
// finds its package through the second, general key.
const RunningValues kLinux{*SemVer::parse("2.1.1"), "linux", "x86_64", "appimage"};

// The certificates, keys, folder and HTTPS service are made once and shared by the tests of the
// suite. Published files and the request log therefore outlive a single test: a test that needs
// several manifests at once gives each its own target folder, and one that checks its own request
// looks at the last log entry.
class UpdateServiceTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: certificates and keys are written into the scratch folder,
  // and the service needs the certificates, the root folder and the log path.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    certs_ = new TestCertificates(make_certificates(dir_->path()));
    key_ = new KeyPair(make_key_pair(dir_->path(), "update"));
    other_ = new KeyPair(make_key_pair(dir_->path(), "other"));
    root_ = dir_->path() / "www";
    log_ = dir_->path() / "requests.log";
    fs::create_directories(root_);
    service_ = new UpdateService(*certs_, root_, log_);
    // The size matters to other tests: the case of a body cut short expects 150000 bytes
    // remaining, which is half of this package.
    std::string bytes(300000, '\0');
    // Gives varied bytes that are the same on each run. The cast keeps the low eight bits after
    // the shift: for i = 1, 2654435761 >> 13 is 324027, whose low byte is 187.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    spit(root_ / "pkg" / "package.bin", bytes);
  }
  // The reverse of the setup: the service goes first because it was built on the certificates and
  // the folder, and the folder goes last because the others have their files in it.
  static void TearDownTestSuite() {
    delete service_;
    delete certs_;
    delete key_;
    delete other_;
    delete dir_;
  }

  // Returned by value, so a test can change its own copy, as the one without the test authority
  // does, and leave the others unaffected.
  Transport transport() const {
    Transport t;
    t.user_agent = "qavo-updater/test";
    t.ca_file = certs_->ca.string();
    return t;
  }
  Settings settings(std::vector<std::string> endpoints) const { return Settings{std::move(endpoints), key_->text}; }
  // The placeholder stays in the address on purpose; check has to fill it in from the running
  // values.
  std::string manifest_template() const { return service_->url("/releases/manifests/{{target}}/latest.json"); }
  // The target is only a folder name here. The default is the one the template address resolves to
  // for kLinux, while manifests under other names are reached by their full path.
  void publish(const json& manifest, const std::string& target = "linux") const {
    spit(root_ / "releases" / "manifests" / target / "latest.json", manifest.dump());
  }
  // Builds an update without a check, so the download tests can pair an address and a signature
  // freely, including pairs that no manifest was published for.
  Update update_for(const std::string& url, const std::string& signature) const {
    Update u;
    u.version = "2.1.2";
    u.package = {url, signature};
    return u;
  }
  // Reads the whole log again on each call, one JSON object per line, and so includes the requests
  // of tests that ran earlier.
  static std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream in(slurp(log_));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  static bool empty_dir(const fs::path& p) { return fs::is_empty(p); }

  static ScratchDir* dir_;
  static TestCertificates* certs_;
  static KeyPair* key_;
  static KeyPair* other_;
  static fs::path root_;
  static fs::path log_;
  static UpdateService* service_;
};

ScratchDir* UpdateServiceTest::dir_ = nullptr;
TestCertificates* UpdateServiceTest::certs_ = nullptr;
KeyPair* UpdateServiceTest::key_ = nullptr;
KeyPair* UpdateServiceTest::other_ = nullptr;
fs::path UpdateServiceTest::root_;
fs::path UpdateServiceTest::log_;
UpdateService* UpdateServiceTest::service_ = nullptr;

TEST_F(UpdateServiceTest, CheckOffersANewerReleaseWithItsMetadata) {
  json manifest = {{"version", "v2.1.2"},
                   {"notes", "Fixes <b>things</b>"},
                   {"pub_date", "2026-03-04T05:06:07+00:00"},
                   {"platforms", {{"linux-x86_64", {{"url", "https://127.0.0.1/p"}, {"signature", "c2ln"}}}}}};
  publish(manifest);
  auto found = check(settings({manifest_template()}), kLinux, transport());
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  // The 7 is an arbitrary resource id that must come back as rid. The version loses its v and the
  // date's +00:00 becomes Z, while rawJson must equal the manifest as published, with both still
  // in their first form.
  json meta = metadata(**found, 7);
  EXPECT_EQ(meta, (json{{"rid", 7},
                        {"currentVersion", "2.1.1"},
                        {"version", "2.1.2"},
                        {"date", "2026-03-04T05:06:07Z"},
                        {"body", "Fixes <b>things</b>"},
                        {"rawJson", manifest}}));
  EXPECT_EQ((*found)->package.url, "https://127.0.0.1/p");
  auto last = requests().back();
  EXPECT_EQ(last["path"], "/releases/manifests/linux/latest.json");
  EXPECT_EQ(last["headers"]["Accept"], "application/json");
  EXPECT_EQ(last["headers"]["User-Agent"], "qavo-updater/test");
}

TEST_F(UpdateServiceTest, CheckAnswersNoneOrFailsWithThePagesTexts) {
  publish({{"version", "2.1.1"}, {"url", "https://x/p"}, {"signature", "s"}}, "same");
  publish({{"version", "2.0.9"}, {"url", "https://x/p"}, {"signature", "s"}}, "older");
  publish({{"version", "2.1.2"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}, "elsewhere");
  // Written directly because publish serialises a JSON value and so cannot produce a cut-off text.
  spit(root_ / "releases" / "manifests" / "broken" / "latest.json", "{\"version\": ");
  publish({{"version", "2.1.2"}, {"url", "https://x/p"}, {"signature", "s"}}, "good");
  auto at = [&](const std::string& path) { return service_->url(path); };

  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
    std::string error;  // "" = resolves null
  };
  const std::vector<Case> cases = {
      {"204 from the service", {at("/status/204")}, ""},
      {"the running version", {at("/releases/manifests/same/latest.json")}, ""},
      {"an older version", {at("/releases/manifests/older/latest.json")}, ""},
      {"no endpoint", {}, std::string(kNoEndpoints)},
      {"a plain-http endpoint", {"http://127.0.0.1:1/x.json"}, std::string(kInsecureEndpoint)},
      {"a failure status", {at("/status/404")}, std::string(kNoValidRelease)},
      {"a failure status from every endpoint", {at("/status/500"), at("/status/403")}, std::string(kNoValidRelease)},
      {"a body that is not JSON", {at("/releases/manifests/broken/latest.json")}, "[json.exception.parse_error"},
      {"no package for this system", {at("/releases/manifests/elsewhere/latest.json")},
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found"},
      {"a redirect to plain http", {at("/redirect-http/releases/manifests/good/latest.json")},
       "Protocol \"http\" not supported"},
      {"a service that is not there", {"https://127.0.0.1:1/latest.json"}, "error sending request for url"},
  };
  for (const auto& c : cases) {
    auto found = check(settings(c.endpoints), kLinux, transport());
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << c.what << ": " << found.error();
      EXPECT_FALSE(found->has_value()) << c.what;
    } else {
      ASSERT_FALSE(found.ok()) << c.what;
      // Searches anywhere in the text, so a case can name the telling part of a longer message
      // that also holds an address or a parser's details.
      EXPECT_NE(found.error().find(c.error), std::string::npos) << c.what << ": " << found.error();
    }
  }
  // This has to come before the checks below: they fetch the good manifest over https, after which
  // its path is rightly in the log.
  for (const auto& r : requests()) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/releases/manifests/good"))
      << "the plain-http redirect was followed";

  // A failing endpoint is passed over for the next; an https redirect is followed.
  auto next = check(settings({at("/status/503"), at("/redirect/releases/manifests/good/latest.json")}), kLinux,
                    transport());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->has_value());
  // An endpoint that cannot be reached does not spoil a later one's release.
  auto after_failure = check(settings({"https://127.0.0.1:1/latest.json", at("/releases/manifests/good/latest.json")}),
                             kLinux, transport());
  ASSERT_TRUE(after_failure.ok()) << after_failure.error();
  EXPECT_TRUE(after_failure->has_value());
  // Without the test authority the service's certificate is not trusted.
  Transport system_roots = transport();
  // The same address has just been fetched successfully, so the missing authority is the only
  // difference that can make this request fail.
  system_roots.ca_file.reset();
  auto untrusted = check(settings({at("/releases/manifests/good/latest.json")}), kLinux, system_roots);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().starts_with("error sending request for url")) << untrusted.error();
}

TEST_F(UpdateServiceTest, DownloadSendsStartedProgressFinishedInOrder) {
  const fs::path package = root_ / "pkg" / "package.bin";
  const auto size = fs::file_size(package);
  // The second round is served without a length: Started must then carry null instead of 300000,
  // while the Progress chunks still have to add up to the full size.
  for (bool with_length : {true, false}) {
    ScratchDir temp;
    std::vector<json> events;
    std::string url = service_->url(with_length ? "/pkg/package.bin" : "/nolength/pkg/package.bin");
    auto got = download_package(update_for(url, sign(*key_, package)), key_->text, transport(),
                                [&](const json& e) { events.push_back(e); }, temp.path());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(slurp(got->file), slurp(package));
    // Exactly the owner's permissions, so no other user can read the package or exchange it in the
    // folder between its verification and its use.
    EXPECT_EQ((fs::status(got->folder).permissions() & fs::perms::all), fs::perms::owner_all);
    // One Started, at least one Progress and one Finished. The check also guards front and back,
    // which need a list that is not empty.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", with_length ? json(size) : json(nullptr)}}}}));
    EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
    std::uint64_t total = 0;
    // Visits what lies between the first and last event. Writing i + 1 < size avoids subtracting
    // from an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(total, size);
    EXPECT_EQ(requests().back()["headers"]["Accept"], "application/octet-stream");
  }
}

TEST_F(UpdateServiceTest, AFailedDownloadLeavesNothingBehind) {
  const fs::path package = root_ / "pkg" / "package.bin";
  const std::string good = sign(*key_, package);
  std::string flipped_bytes = slurp(package);
  // Flips a single bit and keeps the length, so only the signature check can tell this file from
  // the good one.
  flipped_bytes[1234] ^= 0x40;
  spit(root_ / "pkg" / "flipped.bin", flipped_bytes);

  struct Case {
    const char* what;
    std::string path;
    std::string signature;
    std::string error;
    // Tells when the failure is noticed. A wrong key or a changed byte shows only after the whole
    // body has arrived, so Finished has been sent; the other cases fail before that, the
    // undecodable signature among them.
    bool finished;  // whether "Finished" was sent before the failure
  };
  const std::vector<Case> cases = {
      {"a failure status", "/status/404", good, "Download request failed with status: 404", false},
      {"a package signed with another key", "/pkg/package.bin", sign(*other_, package),
       std::string(minisign::kDifferentKey), true},
      {"a package with a flipped byte", "/pkg/flipped.bin", good, std::string(minisign::kVerificationFailed), true},
      {"a body cut short", "/short/pkg/package.bin", good, "transfer closed with 150000 bytes remaining", false},
      {"a body that never ends", "/endless", good, "the update package is larger than", false},
      {"a redirect to plain http", "/redirect-http/pkg/package.bin", good, "Protocol \"http\" not supported", false},
      {"a plain-http package address", "http://127.0.0.1:1/pkg/package.bin", good, std::string(kInsecurePackage), false},
      {"a file address", "file:///etc/passwd", good, std::string(kInsecurePackage), false},
      {"a signature that is not base64", "/pkg/package.bin", "%%%", std::string(minisign::kUndecodableSignature), false},
  };
  for (const auto& c : cases) {
    ScratchDir temp;
    std::vector<std::string> events;
    // A path is served by the test service; anything else is already a full address, as needed for
    // the http and file cases.
    std::string url = c.path.starts_with("/") ? service_->url(c.path) : c.path;
    // The last argument caps the package at 1048576 bytes. The 300000-byte package stays below it,
    // so of these cases only the endless body runs into the limit.
    auto got = download_package(update_for(url, c.signature), key_->text, transport(),
                                [&](const json& e) { events.push_back(e["event"]); }, temp.path(), 1 << 20);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << c.what << ": " << got.error();
    // The test for an empty list comes first because back must not be called on one, and cases
    // refused early may send no event at all.
    EXPECT_EQ(!events.empty() && events.back() == "Finished", c.finished) << c.what;
    // The folder is new for each case, so being empty means that neither the file nor the folder
    // made for it remains.
    EXPECT_TRUE(empty_dir(temp.path())) << c.what << ": the failed package was left in the temporary folder";
  }
}

TEST_F(UpdateServiceTest, AVerifiedLinuxPackageReplacesTheProgramWhichStartsWithItsArguments) {
  // Signed in its legacy form too: both forms pass on the way to the program file.
  for (bool legacy : {false, true}) {
    fs::path served = root_ / "pkg" / "recorder";
    // Overwriting is needed because the second round finds the copy of the first in its place.
    fs::copy_file(QAVO_UPDATE_RECORDER, served, fs::copy_options::overwrite_existing);
    ScratchDir temp, installed;
    const fs::path program = installed.path() / "qavo";
    // The literal is split after \x7F because E is a hexadecimal digit and would otherwise be read
    // as part of the escape.
    spit(program, "\x7F" "ELF the old version");
    fs::permissions(program, fs::perms::owner_all);
    // Passes no event receiver, so the download also has to work when nobody listens.
    auto got = download_package(update_for(service_->url("/pkg/recorder"), sign(*key_, served, legacy)), key_->text,
                                transport(), nullptr, temp.path());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->kind, PackageKind::elf);
    // The replacement takes its bytes from the downloaded file, so it must come before discard,
    // which removes that file.
    auto replaced = replace_program(*got, program);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    discard(*got);
    // Has to be checked before the program starts, since the recorder's output file goes into this
    // same folder.
    EXPECT_TRUE(empty_dir(temp.path()));
    EXPECT_EQ(slurp(program), slurp(served));

    // Spaces, quotes and a semicolon would be split or interpreted if the arguments passed through
    // a shell or were joined into one command line. They must arrive as three separate, unchanged
    // arguments.
    const std::vector<std::string> own_args = {"--data-dir", "/some dir/with \"quotes\"", "; rm -rf ~"};
    fs::path out = temp.path() / "args.txt";
    ::setenv("QAVO_UPDATE_RECORDER_OUT", out.c_str(), 1);
    // The started program inherits the environment, which is how it learns where to write. The
    // variable is therefore set just before this call and removed right after it.
    auto started = platform::current().spawn(program, own_args);
    ::unsetenv("QAVO_UPDATE_RECORDER_OUT");
    ASSERT_TRUE(started.ok()) << started.error();
    // The recorder runs on its own after spawn returns, so its file is awaited for up to 200 times
    // 25 ms, which is 5 seconds.
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The file can exist before its lines are written, so a short pause follows its appearance.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One argument per line, without the program's own path.
    EXPECT_EQ(slurp(out), "--data-dir\n/some dir/with \"quotes\"\n; rm -rf ~\n");
  }
}

}  // namespace
}  // namespace qavo::updater
