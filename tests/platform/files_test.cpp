/*
 * Runs the file and mapping helpers on real files, each test in a scratch folder of its own. The
 * helpers report failure by value (kInvalidFile, -1, false or a null view), and the tests check
 * that value together with what is left on disk. Descriptors are shared between the two groups: a
 * file made by the creation helper is then grown, mapped and read back. The size limit case runs
 * in a child process because the limit would otherwise stay on the test program.
 */
#include "platform/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_mapping.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

using namespace qe_platform;

TEST(Files, CreationIsExclusivePrivateAndNeverFollowsALink) {
  qe_test::ScratchFolder folder("files-create");
  const std::string path = folder.File("new");
  const int fd = CreateNewFile(path);
  ASSERT_GE(fd, 0);
  struct stat info;
  ASSERT_EQ(::fstat(fd, &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(CreateNewFile(path), kInvalidFile) << "an existing file is never opened by creation";
  const std::string target = folder.File("target");
  const std::string link = folder.File("link");
  // The link dangles on purpose: a creation that followed it would succeed and make the target.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(CreateNewFile(link), kInvalidFile);
  EXPECT_FALSE(FileExists(target)) << "the link's target was not created";
  EXPECT_TRUE(CloseFile(fd));
}

TEST(Files, UniqueFilesCarryThePrefixAndSuffix) {
  qe_test::ScratchFolder folder("files-unique");
  std::string first;
  std::string second;
  const int a = CreateUniqueFile(folder.path(), "~A4", ".tmp", first);
  // The folder is passed once without and once with a trailing slash, and both forms must work.
  const int b = CreateUniqueFile(folder.path() + "/", "~A4", ".tmp", second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    const std::string leaf = path.substr(path.rfind('/') + 1);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(leaf.rfind("~A4", 0), 0u) << leaf;
    EXPECT_EQ(leaf.substr(leaf.size() - 4), ".tmp") << leaf;
    EXPECT_EQ(path.substr(0, folder.path().size() + 1), folder.path() + "/");
  }
  CloseFile(a);
  CloseFile(b);
  std::string none;
  EXPECT_EQ(CreateUniqueFile(folder.File("missing"), "~A4", ".tmp", none), kInvalidFile);
}

TEST(Files, OpeningForReadingTakesOnlyRegularFiles) {
  qe_test::ScratchFolder folder("files-open");
  ASSERT_TRUE(qe_test::WriteWholeFile(folder.File("plain"), {1, 2, 3}));
  const int fd = OpenFileForReading(folder.File("plain"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileSize(fd), std::optional<uint64_t>(3));
  unsigned char buffer[8] = {};
  // The file holds 3 bytes and the read starts at offset 1, so only 2 of the 8 bytes asked for
  // arrive, beginning with the value 2.
  EXPECT_EQ(ReadFileAt(fd, buffer, sizeof buffer, 1), 2) << "short at the end of the file";
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(WriteFileAt(fd, buffer, 1, 0), -1) << "read only";
  CloseFile(fd);
  // A plain blocking open of a FIFO waits for a writer. None exists here, so a helper that opened
  // it that way would hang the test.
  ASSERT_EQ(::mkfifo(folder.File("fifo").c_str(), 0600), 0);
  EXPECT_EQ(OpenFileForReading(folder.File("fifo")), kInvalidFile) << "refused without blocking";
  ASSERT_EQ(::symlink(folder.File("plain").c_str(), folder.File("link").c_str()), 0);
  EXPECT_EQ(OpenFileForReading(folder.File("link")), kInvalidFile);
  EXPECT_EQ(OpenFileForReading(folder.path()), kInvalidFile);
  EXPECT_EQ(OpenFileForReading(folder.File("missing")), kInvalidFile);
}

TEST(Files, RenameReplacesAndDeleteRemoves) {
  qe_test::ScratchFolder folder("files-rename");
  ASSERT_TRUE(qe_test::WriteWholeFile(folder.File("a"), {1}));
  ASSERT_TRUE(qe_test::WriteWholeFile(folder.File("b"), {2, 2}));
  EXPECT_TRUE(RenameFile(folder.File("a"), folder.File("b")));
  // The size tells the contents apart: one byte came from a, while the old b had two.
  EXPECT_EQ(qe_test::ReadWholeFile(folder.File("b")).size(), 1u);
  EXPECT_FALSE(FileExists(folder.File("a")));
  EXPECT_TRUE(DeleteFile(folder.File("b")));
  EXPECT_FALSE(DeleteFile(folder.File("b")));
}

TEST(Files, UnlinkedOnlyOnceEveryNameIsGone) {
  qe_test::ScratchFolder folder("files-unlinked");
  const int fd = CreateNewFile(folder.File("a"));
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(IsUnlinkedFile(fd));
  // A hard link makes the link count 2. Deleting a brings it to 1 and deleting b to 0, while the
  // open descriptor keeps the file itself alive throughout.
  ASSERT_EQ(::link(folder.File("a").c_str(), folder.File("b").c_str()), 0);
  ASSERT_TRUE(DeleteFile(folder.File("a")));
  EXPECT_FALSE(IsUnlinkedFile(fd)) << "a second name is left";
  ASSERT_TRUE(DeleteFile(folder.File("b")));
  EXPECT_TRUE(IsUnlinkedFile(fd));
  CloseFile(fd);
  EXPECT_FALSE(IsUnlinkedFile(fd)) << "a closed descriptor";
}

TEST(FileMapping, ViewsStayInsideTheFile) {
  qe_test::ScratchFolder folder("mapping");
  const int fd = CreateNewFile(folder.File("f"));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ReserveFileSpace(fd, 8192));
  EXPECT_EQ(FileSize(fd), std::optional<uint64_t>(8192));
  EXPECT_TRUE(ReserveFileSpace(fd, 4096)) << "a longer file is left alone";
  EXPECT_EQ(FileSize(fd), std::optional<uint64_t>(8192));
  void* view = MapFileView(fd, 4096, 4096, true);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view) % MappingGranularity(), 0u);
  std::memset(view, 0x5A, 4096);
  UnmapFileView(view, 4096);
  unsigned char byte = 0;
  // Offset 8191 is the last byte of the view that began at 4096, so reading it through the
  // descriptor shows that writes to the view reach the file.
  EXPECT_EQ(ReadFileAt(fd, &byte, 1, 8191), 1);
  EXPECT_EQ(byte, 0x5A);
  // The view would end at 4096 + 4097 = 8193, but the file has 8192 bytes.
  EXPECT_EQ(MapFileView(fd, 4096, 4097, true), nullptr) << "one byte past the end";
  EXPECT_EQ(MapFileView(fd, 12288, 1, false), nullptr);
  EXPECT_EQ(MapFileView(fd, 100, 10, false), nullptr) << "offsets are page aligned";
  CloseFile(fd);
}

TEST(FileMapping, ReservingSpacePastTheSizeLimitFailsWithoutASignal) {
  qe_test::ScratchFolder folder("mapping-limit");
  const std::string path = folder.File("limited");
  const int code = qe_test::RunInChildProcess([&]() -> int {
    ::signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit are 1 MiB. Reserving exactly that much must work, 2 MiB
    // must fail, and the failed attempt must leave the size at 1 MiB. By default SIGXFSZ ends the
    // process, so it is ignored and the failure comes back as an error.
    struct rlimit limit{1 << 20, 1 << 20};
    // Each step has its own code from 10 to 14, so the value seen by the parent names the step
    // that failed.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    const int fd = CreateNewFile(path);
    if (fd < 0) return 11;
    if (!ReserveFileSpace(fd, 1 << 20)) return 12;
    if (ReserveFileSpace(fd, 2 << 20)) return 13;
    return FileSize(fd) == std::optional<uint64_t>(1 << 20) ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
