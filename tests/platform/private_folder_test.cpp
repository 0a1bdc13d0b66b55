/*
 * Checks how OpenPrivateFolder picks a folder from a candidate path and how later file calls keep
 * to that folder once its name leads elsewhere. The first test prepares one candidate per table
 * row inside a scratch root, then compares the reported path and the inode behind the descriptor.
 * The second hands the opened folder to UseAsTemporaryFolder, swaps its name for a link and lists
 * both folders to see where the files went. It runs its body in a fresh process, so the installed
 * folder does not carry over into other tests.
 */
#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_locks.h"
#include "platform/files.h"
#include "platform/named_lock.h"
#include "support/fresh_process.h"
#include "support/scratch_folder.h"

namespace {

using namespace qe_platform;

// Must match the sub-folder name that OpenPrivateFolder forms; effective user 1000 gives
// "qeengine-1000".
const std::string kOwn = "qeengine-" + std::to_string(::geteuid());

// Compares device and inode, since inode numbers are unique only within one file system. lstat
// does not follow a final link, so a link at the path does not match the folder it points to.
bool SameInode(int fd, const std::string& path) {
  struct stat open_folder;
  struct stat named;
  return ::fstat(fd, &open_folder) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open_folder.st_dev == named.st_dev && open_folder.st_ino == named.st_ino;
}

// A folder with exactly this mode (mkdir alone is cut by the umask).
void MakeFolder(const std::string& path, mode_t mode) {
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), mode);
}

// The result still holds the file type bits, so callers mask it with 07777. A failed lstat gives
// 0, which cannot pass for mode 0700.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(PrivateFolder, CandidatesAreUsedDirectlyThroughTheirOwnSubFolderOrNotAtAll) {
  qe_test::ScratchFolder root("private-candidates");
  auto in = [&](const std::string& name) { return root.File(name); };
  struct Case {
    const char* candidate;
    std::function<void()> prepare;
    std::optional<std::string> expected;  // relative to root; nothing when refused
  };
  // Mode 0755 is used directly because others may read but not write. Write permission for group
  // or others moves the result into the sub-folder, even with the sticky bit of 01777.
  const Case cases[] = {
      {"mine", [&] { MakeFolder(in("mine"), 0700); }, "mine"},
      {"readable", [&] { MakeFolder(in("readable"), 0755); }, "readable"},
      {"made", [] {}, "made"},
      {"no-parent/made", [] {}, std::nullopt},
      {"plain-file", [&] { qe_test::WriteWholeFile(in("plain-file"), {1}); }, std::nullopt},
      {"link",
       [&] {
         ::mkdir(in("link-target").c_str(), 0700);
         ::symlink(in("link-target").c_str(), in("link").c_str());
       },
       std::nullopt},
      {"shared", [&] { MakeFolder(in("shared"), 01777); }, "shared/" + kOwn},
      {"group", [&] { MakeFolder(in("group"), 0770); }, "group/" + kOwn},
      // In a shared folder, what stands under the sub-folder's name must be
      // this user's real folder with mode 0700.
      {"sublink",
       [&] {
         // The link's target is itself a 0700 folder of this user, so the link alone is the ground
         // for refusal.
         MakeFolder(in("sublink"), 0777);
         ::mkdir(in("elsewhere").c_str(), 0700);
         ::symlink(in("elsewhere").c_str(), in("sublink/" + kOwn).c_str());
       },
       std::nullopt},
      {"subopen",
       [&] {
         MakeFolder(in("subopen"), 0777);
         // The same 0755 that is accepted for the candidate "readable" is refused for a sub-folder
         // of a shared one.
         MakeFolder(in("subopen/" + kOwn), 0755);
       },
       std::nullopt},
      {"subfile",
       [&] {
         MakeFolder(in("subfile"), 0777);
         qe_test::WriteWholeFile(in("subfile/" + kOwn), {1});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    c.prepare();
    const std::optional<PrivateFolder> folder = OpenPrivateFolder(in(c.candidate));
    ASSERT_EQ(folder.has_value(), c.expected.has_value()) << c.candidate;
    // The assertion above has shown that both optionals agree, so past this point c.expected holds
    // a value too.
    if (!folder) continue;
    EXPECT_EQ(folder->path(), in(*c.expected)) << c.candidate;
    EXPECT_TRUE(SameInode(folder->descriptor(), in(*c.expected))) << c.candidate;
    // Covers the folders that OpenPrivateFolder had to create itself; "readable" keeps its 0755
    // and is left out.
    if (c.expected->find(kOwn) != std::string::npos || *c.expected == "made") {
      EXPECT_EQ(ModeOf(in(*c.expected)) & 07777, 0700u) << c.candidate;
    }
  }
  EXPECT_FALSE(OpenPrivateFolder("").has_value());
}

std::vector<std::string> EntriesOf(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir gives no fixed order, so sorting makes the list comparable with ==.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateFolder, FilesOfTheTemporaryFolderAreReachedThroughItsDescriptorAfterASwap) {
  // The outer process only builds the folders and starts the rerun; root stays in scope until the
  // result is in.
  if (!qe_test::InFreshProcess()) {
    qe_test::ScratchFolder root("private-swap");
    MakeFolder(root.File("shared"), 0777);
    MakeFolder(root.File("theirs"), 0700);
    const qe_test::RerunResult rerun = qe_test::RerunCurrentTest({"QE_TEST_ROOT=" + root.path()});
    EXPECT_TRUE(rerun.passed) << rerun.command.output;
    return;
  }
  const std::string root = std::getenv("QE_TEST_ROOT");
  const std::string own = root + "/shared/" + kOwn;
  std::optional<PrivateFolder> opened = OpenPrivateFolder(root + "/shared");
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->path(), own);
  UseAsTemporaryFolder(std::move(*opened));
  EXPECT_EQ(LocateFile(own + "/x").name, "x");
  EXPECT_EQ(LocateFile(own + "//x").name, "x");
  // Only direct children are tied to the descriptor. A deeper path, or ".." which leads out of the
  // folder, gets AT_FDCWD and is resolved as an ordinary path.
  EXPECT_EQ(LocateFile(own + "/sub/x").folder, AT_FDCWD);
  EXPECT_EQ(LocateFile(own + "/..").folder, AT_FDCWD);
  EXPECT_EQ(LocateFolder(own + "/").name, ".");

  // Written before the swap and absent from "theirs", so finding it later through the old path
  // shows that the lookup went by descriptor.
  ASSERT_TRUE(qe_test::WriteWholeFile(own + "/before", {1}));
  // Someone who can write the shared folder moves the private folder away
  // and puts a link to a folder of theirs in its place.
  const std::string moved = root + "/shared/moved";
  const std::string theirs = root + "/theirs";
  // The rename has to come first, because symlink fails while the name is still taken.
  ASSERT_EQ(::rename(own.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), own.c_str()), 0);

  const int created = CreateNewFile(own + "/created");
  ASSERT_GE(created, 0);
  std::string unique;
  const int unique_fd = CreateUniqueFile(own, "~A4", ".tmp", unique);
  ASSERT_GE(unique_fd, 0);
  EXPECT_EQ(unique.substr(0, own.size() + 1), own + "/") << "the path keeps the folder's name";
  const int unnamed = CreateUnnamedFile(own);
  ASSERT_GE(unnamed, 0);
  EXPECT_TRUE(FileExists(own + "/before"));
  EXPECT_TRUE(RenameFile(own + "/created", own + "/renamed"));
  // The descriptor from the creation still refers to the same inode after the rename, so it
  // identifies the renamed file.
  EXPECT_TRUE(IsFileAtPath(created, own + "/renamed"));
  EXPECT_TRUE(SameFile(own + "/renamed", own + "/renamed"));
  const int reader = OpenFileForReading(own + "/before");
  EXPECT_GE(reader, 0);
  EXPECT_TRUE(DeleteFile(own + "/before"));
  NamedLock lock;
  EXPECT_TRUE(lock.Acquire(own, "name", 1000));

  EXPECT_TRUE(EntriesOf(theirs).empty()) << "nothing reached the other folder";
  // "before" was deleted, "created" now stands as "renamed", and the unnamed file has no entry.
  // The lock file is listed while the lock is still held.
  std::vector<std::string> expected = {"name.lock", "renamed", unique.substr(own.size() + 1)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(EntriesOf(moved), expected);
  lock.Release();
  for (int fd : {created, unique_fd, unnamed, reader}) CloseFile(fd);
}

}  // namespace
