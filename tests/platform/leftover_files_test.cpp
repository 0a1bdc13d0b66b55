/*
 * Tests a sweep that deletes temporary files from a folder once nobody holds them. A file counts
 * as held through a lock that lives as long as some descriptor of it is open, so the tests create
 * holders of several kinds: a killed child, a living child, a duplicated descriptor and a closed
 * one. Each child reports its file name through one pipe and then blocks on another until it is
 * killed or released. The sweep must combine three conditions: the name pattern, the kind of entry
 * and the absence of a holder.
 */
#include "platform/leftover_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/scratch_folder.h"

namespace {

using namespace qe_platform;

std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A child process that creates a unique temporary file in folder, tells its
// name and then waits to be killed or released.
struct FileHoldingChild {
  pid_t pid = -1;
  int release = -1;  // closing it lets the child end normally
  std::string path;

  // Returns only after the child has sent its file name, so by then the file exists and is held.
  // If a pipe or the fork fails, path stays empty, and the tests assert on that.
  explicit FileHoldingChild(const std::string& folder) {
    int report[2];
    int wait[2];
    if (::pipe(report) != 0 || ::pipe(wait) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(wait[1]);
      std::string made;
      const int fd = CreateUniqueFile(folder, "~A4", ".tmp", made);
      // The newline ends the message. The child stays alive with its end of the pipe open, so the
      // parent could not wait for end of input instead.
      made += '\n';
      (void)!::write(report[1], made.data(), fd >= 0 ? made.size() : 1);
      char byte;
      (void)!::read(wait[0], &byte, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(wait[0]);
    release = wait[1];
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(report[0]);
  }
  void Kill() {
    ::kill(pid, SIGKILL);
    // Waiting for the killed child ensures that the kernel has closed its descriptors, and with
    // them the lock, before a test sweeps the folder.
    End();
  }
  void End() {
    // The close must come before the wait: the child sits in a read that returns only when this
    // end of the pipe is gone. Resetting both members lets the destructor call End again without
    // effect.
    if (release >= 0) ::close(release);
    release = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~FileHoldingChild() { End(); }
};

int OpenFolder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(LeftoverFiles, TemporaryFileNamesAreThePrefixSixLettersOrDigitsAndTheSuffix) {
  // The middle part must be exactly six characters and the match is case-sensitive:
  // "~A4abc-ef.tmp" has the right length but fails on the hyphen.
  const std::pair<const char*, bool> cases[] = {
      {"~A4aZ09xy.tmp", true}, {"~A4abc.tmp", false},     {"~A4abcdefg.tmp", false}, {"~A4abc-ef.tmp", false},
      {"~A4abcdef.ds00", false}, {"~a4abcdef.tmp", false}, {"X~A4abcdef.tmp", false}, {"~A4abcdef.tmpx", false},
      {"", false},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(IsTemporaryFileName(name), expected) << name;
  std::string made;
  qe_test::ScratchFolder folder("leftover-names");
  const int fd = CreateUniqueFile(folder.path(), "~A4", ".tmp", made);
  ASSERT_GE(fd, 0);
  // Ties the name check to the creator: if the two drifted apart, the sweep would pass over files
  // it ought to remove.
  EXPECT_TRUE(IsTemporaryFileName(Leaf(made))) << made;
  CloseFile(fd);
}

TEST(LeftoverFiles, OnlyFilesNobodyHoldsAreRemoved) {
  qe_test::ScratchFolder folder("leftover-sweep");
  FileHoldingChild killed(folder.path());
  FileHoldingChild living(folder.path());
  ASSERT_FALSE(killed.path.empty());
  ASSERT_FALSE(living.path.empty());
  killed.Kill();
  ASSERT_TRUE(FileExists(killed.path)) << "a killed process leaves its file";

  std::string open_here;
  std::string closed_here;
  const int open_fd = CreateUniqueFile(folder.path(), "~A4", ".tmp", open_here);
  const int closed_fd = CreateUniqueFile(folder.path(), "~A4", ".tmp", closed_here);
  ASSERT_GE(open_fd, 0);
  ASSERT_GE(closed_fd, 0);
  // A duplicate keeps the owner lock after the first descriptor is closed.
  const int duplicate = DuplicateFile(open_fd);
  CloseFile(open_fd);
  CloseFile(closed_fd);

  // Entries with other names, or of other kinds, are never touched, even
  // when unlocked: lock files, save sets, near-miss names, a link and a
  // folder named like a temporary file.
  for (const char* name : {"name.lock", "set.ds00", "~A4abc.tmp", "~A4abcdefg.tmp"}) {
    ASSERT_TRUE(qe_test::WriteWholeFile(folder.File(name), {1}));
  }
  ASSERT_TRUE(qe_test::WriteWholeFile(folder.File("target"), {1}));
  // This link and the folder below have names that match the pattern, so only their kind keeps
  // them from being removed.
  ASSERT_EQ(::symlink(folder.File("target").c_str(), folder.File("~A4linkxx.tmp").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.File("~A4dirxyz.tmp").c_str(), 0700), 0);

  const int dir = OpenFolder(folder.path());
  ASSERT_GE(dir, 0);
  // The two are the killed child's file and closed_here.
  EXPECT_EQ(RemoveLeftoverTemporaryFiles(dir), 2u);
  EXPECT_FALSE(FileExists(killed.path));
  EXPECT_FALSE(FileExists(closed_here));
  EXPECT_TRUE(FileExists(living.path)) << "a living process holds its file";
  EXPECT_TRUE(FileExists(open_here));
  const std::vector<std::string> expected = {Leaf(living.path), Leaf(open_here), "name.lock", "set.ds00",
                                             "target", "~A4abc.tmp", "~A4abcdefg.tmp", "~A4dirxyz.tmp",
                                             "~A4linkxx.tmp"};
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(folder.Entries(), sorted);

  living.End();
  CloseFile(duplicate);
  // Now the living child has ended and the duplicate is closed, so those two files go as well.
  // Using the same folder descriptor shows that a sweep can be repeated on it.
  EXPECT_EQ(RemoveLeftoverTemporaryFiles(dir), 2u) << "their owners are gone now";
  ::close(dir);
}

TEST(LeftoverFiles, UnnamedFilesLeaveNoEntryBehind) {
  qe_test::ScratchFolder folder("leftover-unnamed");
  const int fd = CreateUnnamedFile(folder.path());
  ASSERT_GE(fd, 0);
  const unsigned char bytes[3] = {7, 8, 9};
  EXPECT_EQ(WriteFileAt(fd, bytes, 3, 0), 3);
  unsigned char back[3] = {};
  EXPECT_EQ(ReadFileAt(fd, back, 3, 0), 3);
  EXPECT_EQ(back[2], 9);
  struct stat info;
  ASSERT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Checked while the descriptor is still open: the file never shows up under a name, so nothing
  // would be left to sweep if its owner were killed.
  EXPECT_TRUE(folder.Entries().empty());
  CloseFile(fd);
  EXPECT_EQ(CreateUnnamedFile(folder.File("missing")), kInvalidFile);
}

}  // namespace
