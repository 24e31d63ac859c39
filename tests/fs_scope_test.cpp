// What these tests catch: a file-system command reaching a path outside the
// data folder: by a name that merely starts like the folder, by ".." steps,
// through a symlink, by a relative path; the save dialog's path widening the
// scope beyond that one file; a data folder that does not exist yet (first
// start) refusing its own files; a link swapped in after the check that the
// use then follows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/app_config.h"
#include "framework/files/atomic_file.h"
#include "framework/files/fs_scope.h"

namespace qavo {
namespace {

namespace fs = std::filesystem;

// Checks which paths the application's own permission set lets a file command reach, on a real
// folder tree with real links. The fixture builds a data folder with the store inside it and an
// "outside" folder next to it. Tests ask in two ways: check answers yes or no for a path, while
// pin also returns the opened folder and the file name, so that a later write no longer depends on
// the path. allow_file adds a single file to a scope, so a test that grants one keeps using the
// same scope object.
class FsScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/qavo-scope-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::path(tmpl);
    data_dir_ = root_ / "data";
    store_ = data_dir_ / "_qavo_storage_";
    fs::create_directories(store_);
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret.txt") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<FsScope> scope() { return config::permission_set(data_dir_).fs_scope; }

  // The scope is built from data_dir_, but what it allows is store_ below it; data_dir_ itself is
  // refused.
  fs::path root_, data_dir_, store_;
};

// Most of the allowed files do not exist, so a path must be judged without its last parts being on
// disk. Steps with ".." count by where they end: "sub/../secrets.txt" is still in the store, while
// "../x.txt" lands in the data folder above it and is refused.
TEST_F(FsScopeTest, PathsInsideTheDataFolderAreAllowedAndOthersForbidden) {
  auto s = scope();
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {store_.string(), true},
      {store_.string() + "/", true},
      {(store_ / "secrets.txt").string(), true},
      {(store_ / "sub" / "deeper" / "x.txt").string(), true},
      {(store_ / "." / "secrets.txt").string(), true},
      {(store_ / "sub" / ".." / "secrets.txt").string(), true},
      {data_dir_.string(), false},
      {(data_dir_ / "other.txt").string(), false},
      {(data_dir_ / "_qavo_storage_evil").string(), false},
      {(data_dir_ / "_qavo_storage_evil" / "x.txt").string(), false},
      {(store_ / ".." / "x.txt").string(), false},
      {(store_ / ".." / ".." / "outside" / "secret.txt").string(), false},
      {"/etc/passwd", false},
      {"/", false},
      {"_qavo_storage_/secrets.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s->check(c.path).ok(), c.allowed) << c.path;
}

// The message repeats the caller's text, not the resolved /etc/passwd.
TEST_F(FsScopeTest, RefusalNamesThePathAsGiven) {
  auto r = scope()->check("/etc/../etc/passwd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "forbidden path: /etc/../etc/passwd");
}

TEST_F(FsScopeTest, SymlinkInsideTheDataFolderPointingOutsideIsForbidden) {
  fs::create_directory_symlink(root_ / "outside", store_ / "escape");
  fs::create_symlink(root_ / "outside" / "secret.txt", store_ / "secret-link.txt");
  // A relative target counts from the folder that holds the link: two steps up from
  // data/_qavo_storage_ is the root, so this one also ends at outside/secret.txt.
  fs::create_symlink("../../outside/secret.txt", store_ / "relative-link.txt");
  auto s = scope();
  EXPECT_FALSE(s->check((store_ / "escape" / "secret.txt").string()).ok());
  EXPECT_FALSE(s->check((store_ / "escape").string()).ok());
  EXPECT_FALSE(s->check((store_ / "secret-link.txt").string()).ok());
  EXPECT_FALSE(s->check((store_ / "relative-link.txt").string()).ok());
  // A link that stays inside is fine.
  fs::create_directory(store_ / "real");
  fs::create_directory_symlink(store_ / "real", store_ / "alias");
  EXPECT_TRUE(s->check((store_ / "alias" / "a.txt").string()).ok());
}

TEST_F(FsScopeTest, DotDotAfterASymlinkIsResolvedFromTheLinkTarget) {
  // store/hop -> outside/deep: "hop/.." is outside/, not store/.
  fs::create_directories(root_ / "outside" / "deep");
  fs::create_directory_symlink(root_ / "outside" / "deep", store_ / "hop");
  // Shortening the text first would give store/secret.txt, which is allowed; following the link
  // first gives outside/secret.txt, which must be refused.
  auto r = scope()->check((store_ / "hop" / ".." / "secret.txt").string());
  EXPECT_FALSE(r.ok());
}

// The scope is built from the link, yet the real path passes as well, so the allowed folder and
// the path asked for must both be compared in resolved form.
TEST_F(FsScopeTest, DataFolderReachedThroughALinkedParentIsStillAllowed) {
  fs::create_directory_symlink(data_dir_, root_ / "data-link");
  auto linked = config::permission_set(root_ / "data-link").fs_scope;
  EXPECT_TRUE(linked->check((store_ / "secrets.txt").string()).ok());
  EXPECT_TRUE(linked->check((root_ / "data-link" / "_qavo_storage_" / "secrets.txt").string()).ok());
  EXPECT_FALSE(linked->check((root_ / "outside" / "secret.txt").string()).ok());
}

TEST_F(FsScopeTest, FolderThatDoesNotExistYetAllowsItsOwnPaths) {
  auto fresh = config::permission_set(root_ / "fresh").fs_scope;
  EXPECT_TRUE(fresh->check((root_ / "fresh" / "_qavo_storage_").string()).ok());
  EXPECT_TRUE(fresh->check((root_ / "fresh" / "_qavo_storage_" / "secrets.txt").string()).ok());
  EXPECT_FALSE(fresh->check((root_ / "fresh" / "x.txt").string()).ok());
}

TEST_F(FsScopeTest, SaveDialogPathAllowsThatFileOnly) {
  auto s = scope();
  fs::path chosen = root_ / "outside" / "2026-01-01-keys-export.v4.qavo.txt";
  EXPECT_FALSE(s->check(chosen.string()).ok());
  // The chosen file does not exist yet, as with a new export, and the grant must work all the
  // same. It matches that one path exactly: neither its folder, a path below it nor a longer name
  // comes along.
  s->allow_file(chosen);
  EXPECT_TRUE(s->check(chosen.string()).ok());
  EXPECT_FALSE(s->check((root_ / "outside" / "secret.txt").string()).ok());
  EXPECT_FALSE(s->check((root_ / "outside").string()).ok());
  EXPECT_FALSE(s->check((chosen.string() + "/child")).ok());
  EXPECT_FALSE(s->check((chosen.string() + ".bak")).ok());
}

TEST_F(FsScopeTest, DataDirOptionMovesTheAllowedFolder) {
  auto elsewhere = config::permission_set(root_ / "elsewhere").fs_scope;
  EXPECT_TRUE(elsewhere->check((root_ / "elsewhere" / "_qavo_storage_" / "a.txt").string()).ok());
  EXPECT_FALSE(elsewhere->check((store_ / "a.txt").string()).ok());
}

TEST_F(FsScopeTest, APinnedPathStaysWhereTheCheckPutItWhenALinkIsSwappedIn) {
  fs::create_directories(store_ / "sub");
  PinResult pinned = scope()->pin((store_ / "sub" / "x.txt").string());
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned.path.name, "x.txt");
  // Allowed because it lies in the store, not through allow_file; the result tells the two apart.
  EXPECT_FALSE(pinned.path.granted_file);
  // After the check, the folder is moved away and a link to outside takes its name.
  fs::rename(store_ / "sub", store_ / "moved");
  fs::create_directory_symlink(root_ / "outside", store_ / "sub");
  const std::uint8_t bytes[] = {'d', 'a', 't', 'a'};
  // The write goes through the folder that pin opened, which stays the same directory under its
  // new name, so the file appears in "moved" although the old path now leads outside.
  ASSERT_TRUE(write_file_atomically_at(pinned.path.folder.get(), pinned.path.name, bytes).ok());
  EXPECT_TRUE(fs::exists(store_ / "moved" / "x.txt"));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "x.txt"));
  // And pinned now, the link is refused: no link is followed below the folder,
  // not even one that stays inside it.
  EXPECT_TRUE(scope()->pin((store_ / "sub" / "x.txt").string()).forbidden);
  fs::create_directory_symlink(store_ / "moved", store_ / "alias");
  // The two calls differ on purpose here: check follows the link and sees that it ends inside the
  // store, pin refuses any link below it. A yes from check therefore does not promise that pin
  // will succeed.
  EXPECT_TRUE(scope()->check((store_ / "alias" / "x.txt").string()).ok());
  EXPECT_TRUE(scope()->pin((store_ / "alias" / "x.txt").string()).forbidden);
}

TEST_F(FsScopeTest, PinningMakesMissingFoldersOnlyWhenAskedAndReportsThemMissingOtherwise) {
  auto fresh = config::permission_set(root_ / "fresh").fs_scope;
  const std::string file = (root_ / "fresh" / "_qavo_storage_" / "secrets.txt").string();
  // The path is permitted but its folder is absent, so the result is ENOENT and not a refusal.
  // Callers can tell "not there yet" from "not allowed", and merely asking must not create
  // anything.
  PinResult missing = fresh->pin(file);
  EXPECT_FALSE(missing.forbidden);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
  // The second argument asks for the folders to be made; here both "fresh" and the store below it
  // are missing.
  PinResult made = fresh->pin(file, true);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_directory(root_ / "fresh" / "_qavo_storage_"));
  // The new store must be open to its owner alone (0700). The mask keeps the permission bits for
  // owner, group and others, so one extra bit for group or others fails the comparison.
  EXPECT_EQ(fs::status(root_ / "fresh" / "_qavo_storage_").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(FsScopeTest, AGrantedFileIsPinnedAsAGrantInTheFolderItWasChosenIn) {
  auto s = scope();
  fs::create_directories(root_ / "exports");
  fs::create_directory_symlink(root_ / "exports", root_ / "shortcut");
  s->allow_file(root_ / "shortcut" / "backup.txt");  // chosen through a link to its folder
  PinResult pinned = s->pin((root_ / "shortcut" / "backup.txt").string());
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE(pinned.path.granted_file);
  EXPECT_EQ(pinned.path.name, "backup.txt");
  EXPECT_TRUE(s->pin((root_ / "exports" / "backup.txt").string()).ok()) << "the same file by its real path";
  EXPECT_TRUE(s->pin((root_ / "exports" / "other.txt").string()).forbidden);
  // The folder replaced by a link after the grant: refused.
  fs::remove(root_ / "shortcut");
  fs::rename(root_ / "exports", root_ / "exports-old");
  fs::create_directory_symlink(root_ / "outside", root_ / "exports");
  // This same path was accepted above, but it now leads to outside/backup.txt. A grant therefore
  // cannot rest on the text of the path alone.
  EXPECT_TRUE(s->pin((root_ / "exports" / "backup.txt").string()).forbidden);
}

// The first argument is the path, the second the folder. A folder counts as within itself, "/a/bc"
// only shares letters with "/a/b", and a trailing separator on the folder must not matter,
// although std::filesystem sees an empty last component there.
TEST(IsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(is_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(is_within("/a/bc", "/a/b"));
  EXPECT_FALSE(is_within("/a", "/a/b"));
  EXPECT_FALSE(is_within("", "/a"));
}

}  // namespace
}  // namespace qavo
