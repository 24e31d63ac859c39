// What these tests catch in the installer step: a package taken for the
// wrong kind, installer command lines that differ from what NSIS and msiexec
// expect (mode words, order, the forwarded arguments, msiexec's folder), an
// argument that a blank or a quote splits or changes, an archive entry that
// lands outside its folder or unpacks without bound, and, on Linux, a program
// file written in place or left half-written, made unrunnable, replaced by a
// package that is no program, or changed in a folder the user cannot change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <functional>

#include "updater/installer.h"
#include "updater/test_kit.h"
#include "updater/update_client.h"

namespace qavo::updater {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A ZIP archive of (name, content) entries, in order; a name ending in "@"
// becomes a symbolic link to its content.
void make_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    bool link = name.ends_with("@");
    std::string entry_name = link ? name.substr(0, name.size() - 1) : name;
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(z, entry_name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(z);
    if (link) zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(UpdatePackageKind, RecognizedByContentNotByName) {
  EXPECT_EQ(recognize(bytes("PK\x03\x04rest")), PackageKind::zip);
  EXPECT_EQ(recognize(bytes("MZ\x90\x00")), PackageKind::windows_executable);
  EXPECT_EQ(recognize(bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")), PackageKind::msi);
  EXPECT_EQ(recognize(bytes("\x7F" "ELF\x02\x01")), PackageKind::elf);
  EXPECT_EQ(recognize(bytes("#!/bin/sh\n")), PackageKind::unknown);
  EXPECT_EQ(recognize(bytes("\xD0\xCF\x11\xE0")), PackageKind::unknown);  // too short for the MSI mark
  EXPECT_EQ(recognize({}), PackageKind::unknown);
}

TEST(UpdateInstallerCommandLine, NsisForwardsTheProgramsArgumentsAfterArgs) {
  auto l = nsis_launch("C:\\Temp\\installer.exe", InstallMode::passive, {"--data-dir", "D:\\My Data"}, {});
  EXPECT_EQ(l.program, fs::path("C:\\Temp\\installer.exe"));
  EXPECT_EQ(l.command_line, "/P /R /UPDATE /ARGS --data-dir \"D:\\My Data\"");
  EXPECT_EQ(windows_command_line(nsis_launch("i.exe", InstallMode::quiet, {}, {"/D=x"}).args), "/S /R /UPDATE /ARGS /D=x");
  EXPECT_EQ(windows_command_line(nsis_launch("i.exe", InstallMode::basic_ui, {"-d", "x"}, {}).args), "/UPDATE /ARGS -d x");
}

TEST(UpdateInstallerCommandLine, MsiRunsMsiexecFromSystemRootWithTheArgumentsAsOneProperty) {
  auto l = msi_launch("C:\\T\\installer.msi", InstallMode::passive, {"--data-dir", "D:\\a \"b\""}, {"REBOOT=R"},
                      std::string("C:\\Windows"));
  EXPECT_EQ(l.program, fs::path("C:\\Windows\\System32\\msiexec.exe"));
  EXPECT_EQ(l.command_line,
            "/i C:\\T\\installer.msi /passive /promptrestart REBOOT=R AUTOLAUNCHAPP=True "
            "LAUNCHAPPARGS=\"--data-dir \"\"D:\\a \\\"\"b\\\"\"\"\"\"");
  // The property value itself, before the command line quotes it once more.
  EXPECT_EQ(l.args.back(), "LAUNCHAPPARGS=\"--data-dir \"\"D:\\a \\\"\"b\\\"\"\"\"\"");
  EXPECT_EQ(msi_launch("p.msi", InstallMode::quiet, {}, {}, std::nullopt).program, fs::path("msiexec.exe"));
  EXPECT_EQ(msi_launch("p.msi", InstallMode::quiet, {}, {}, std::nullopt).args[2], "/quiet");
  EXPECT_EQ(msi_launch("p.msi", InstallMode::basic_ui, {}, {}, std::nullopt).args[2], "/qb+");
  EXPECT_EQ(msi_launch("p.msi", InstallMode::passive, {}, {}, std::nullopt).args.back(), "LAUNCHAPPARGS=\"\"");
}

TEST(UpdateInstallerCommandLine, QuotingKeepsEveryArgumentWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"C:\\no\\space", "C:\\no\\space"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(windows_quote(in), out) << in;
}

// How the C run time of the restarted program splits its command line again.
std::vector<std::string> crt_split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        word.append(slashes / 2, '\\');
        if (slashes % 2) {
          word += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
      } else {
        word.append(slashes, '\\');
        if (i >= line.size()) break;
        if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
        word += line[i];
      }
    }
    out.push_back(word);
  }
  return out;
}

// The MSI property value as msiexec reads it: the quoted value with "" for ".
std::string msi_unquote(const std::string& value) {
  std::string inner = value.substr(1, value.size() - 2), out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '"') ++i;
  }
  return out;
}

TEST(UpdateInstallerCommandLine, TheForwardedArgumentsComeBackUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {"--data-dir", "C:\\Users\\a b\\Qavo data\\"},
      {"-d", "say \"hi\"", "", "trailing\\\\", "tab\there", "\\\"mixed\\\""},
      {},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(crt_split(windows_command_line(args)), args);
    EXPECT_EQ(crt_split(msi_unquote(msi_property_value(args))), args);
    auto nsis = nsis_launch("C:\\T\\i.exe", InstallMode::passive, args, {});
    EXPECT_EQ(crt_split(nsis.command_line), nsis.args);
  }
}

TEST(UpdateArchive, TakesTheFirstInstallerAndKeepsEveryEntryInside) {
  ScratchDir dir;
  fs::path zip = dir.path() / "p.zip";
  make_zip(zip, {{"readme.txt", "r"}, {"bin/setup.msi", "MSI"}, {"setup.exe", "EXE"}});
  fs::create_directory(dir.path() / "out");
  auto found = unpack_installer(zip, dir.path() / "out");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, dir.path() / "out" / "bin" / "setup.msi");
  EXPECT_EQ(slurp(*found), "MSI");
  EXPECT_EQ(slurp(dir.path() / "out" / "setup.exe"), "EXE");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an entry climbing out with ..", {{"../evil.exe", "x"}}, "the update archive has an entry outside its folder"},
      {"an entry deeper that climbs out", {{"a/../../evil.exe", "x"}}, "the update archive has an entry outside"},
      {"an absolute entry", {{"/tmp/evil.exe", "x"}}, "the update archive has an entry outside"},
      {"a symbolic link", {{"link@", "/etc"}, {"link/x.exe", "x"}}, "the update archive has an entry outside"},
      {"no installer", {{"readme.txt", "r"}, {"setup.EXE.txt", "x"}}, std::string(kNoBinaryInArchive)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::path archive = dir.path() / ("case" + std::to_string(i) + ".zip");
    fs::path into = dir.path() / ("into" + std::to_string(i));
    make_zip(archive, cases[i].entries);
    fs::create_directory(into);
    auto r = unpack_installer(archive, into);
    ASSERT_FALSE(r.ok()) << cases[i].what;
    EXPECT_TRUE(r.error().starts_with(cases[i].error)) << cases[i].what << ": " << r.error();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "evil.exe"));
  EXPECT_FALSE(fs::exists("/tmp/evil.exe"));

  fs::path big = dir.path() / "big.zip";
  make_zip(big, {{"setup.exe", std::string(1 << 20, 'x')}});
  fs::create_directory(dir.path() / "big");
  auto bounded = unpack_installer(big, dir.path() / "big", ArchiveLimits{16, 4096});
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error(), "the update archive unpacks to more than the size limit");
}

TEST(UpdatePrepare, EachKindGetsItsInstallerOnItsTarget) {
  ScratchDir dir;
  const RunningValues win{*SemVer::parse("2.1.1"), "windows", "x86_64", "nsis"};
  const RunningValues lin{*SemVer::parse("2.1.1"), "linux", "x86_64", "appimage"};
  Settings settings;
  auto package_of = [&](const std::string& name, const std::string& content, PackageKind kind) {
    fs::path folder = dir.path() / name;
    fs::create_directory(folder);
    spit(folder / "package", content);
    return VerifiedPackage{folder, folder / "package", kind};
  };

  // A ZIP holding an MSI goes to msiexec with "/passive" and "/promptrestart".
  auto zipped = package_of("zip", "", PackageKind::zip);
  make_zip(zipped.file, {{"Qavo_2.1.2_x64_en-US.msi", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"}});
  auto msi = prepare_install(zipped, win, settings, {"--data-dir", "D:\\q"}, std::string("C:\\Windows"));
  ASSERT_TRUE(msi.ok()) << msi.error();
  EXPECT_EQ(msi->program, fs::path("C:\\Windows\\System32\\msiexec.exe"));
  EXPECT_EQ(msi->args[0], "/i");
  EXPECT_EQ(msi->args[1], (zipped.folder / "unpacked" / "Qavo_2.1.2_x64_en-US.msi").string());
  EXPECT_EQ(msi->args[2], "/passive");
  EXPECT_EQ(msi->args[3], "/promptrestart");

  // A bare executable is an NSIS installer, written with its extension.
  auto exe = prepare_install(package_of("exe", "MZ..", PackageKind::windows_executable), win, settings,
                             {"--data-dir", "D:\\q"}, std::nullopt);
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_EQ(exe->program.extension(), ".exe");
  EXPECT_TRUE(fs::exists(exe->program));
  EXPECT_EQ(exe->args, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--data-dir", "D:\\q"}));

  EXPECT_EQ(prepare_install(package_of("txt", "hello", PackageKind::unknown), win, settings, {}, std::nullopt).error(),
            kInvalidBinaryFormat);
  // On Linux nothing is started from the download: the package replaces the program.
  EXPECT_EQ(prepare_install(package_of("elf", "\x7F" "ELF", PackageKind::elf), lin, settings, {}, std::nullopt).error(),
            kInvalidBinaryFormat);
}

// Runs `body` as a user who cannot change what root owns (when the test runs
// as root), in a child process; returns what it returned.
bool as_other_user(const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && body();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ProgramReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    spit(program_, "\x7F" "ELF old version");
    ::chmod(program_.c_str(), 0755);
    fs::create_directories(dir_.path() / "download");
  }
  VerifiedPackage package(const std::string& content, PackageKind kind = PackageKind::elf) {
    fs::path file = dir_.path() / "download" / "package";
    spit(file, content);
    ::chmod(file.c_str(), 0600);
    return {dir_.path() / "download", file, kind};
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin_)) out.push_back(e.path().filename().string());
    return out;
  }

  ScratchDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path program_ = bin_ / "qavo";
};

TEST_F(ProgramReplacement, TheVerifiedBytesReplaceTheProgramInOneRenameAndStayRunnable) {
  // The running program keeps its file open: the new one must be a new file
  // renamed over it, never the old one written in place.
  int running = ::open(program_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  const std::string next = "\x7F" "ELF new version " + std::string(100000, 'n');
  auto replaced = replace_program(package(next), program_);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(slurp(program_), next);
  const std::string old_version = "\x7F" "ELF old version";
  std::string seen(old_version.size(), '\0');
  EXPECT_EQ(::pread(running, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
  EXPECT_EQ(seen, old_version);
  ::close(running);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(listing(), std::vector<std::string>{"qavo"});

  // A program that only its owner could run stays so, and is runnable again.
  ::chmod(program_.c_str(), 0600);
  ASSERT_TRUE(replace_program(package(next + "2"), program_).ok());
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ProgramReplacement, NothingChangesForAPackageThatIsNoProgramOrAFolderTheUserCannotChange) {
  const std::string before = slurp(program_);
  for (PackageKind kind : {PackageKind::unknown, PackageKind::windows_executable, PackageKind::zip}) {
    EXPECT_EQ(replace_program(package("MZ....", kind), program_).error(), kInvalidBinaryFormat);
  }
  EXPECT_FALSE(replace_program(package("\x7F" "ELF"), bin_ / "missing").ok());
  EXPECT_FALSE(fs::exists(bin_ / "missing"));

  // Installed where this user may not write (a system folder).
  ::chmod(bin_.c_str(), 0555);
  auto pkg = package("\x7F" "ELF new");
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(pkg.folder.c_str(), 0755);
  ::chmod(pkg.file.c_str(), 0644);
  EXPECT_TRUE(as_other_user([&] {
    auto checked = check_replaceable(program_);
    auto replaced = replace_program(pkg, program_);
    return !checked.ok() && checked.error() == std::string(kProgramNotReplaceable) + " (" + bin_.string() + ")" &&
           !replaced.ok() && replaced.error() == checked.error();
  }));
  ::chmod(bin_.c_str(), 0755);
  EXPECT_EQ(slurp(program_), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"qavo"});
  EXPECT_TRUE(check_replaceable(program_).ok());
}

}  // namespace
}  // namespace qavo::updater
