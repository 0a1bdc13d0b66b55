// The library's use of its temporary folder across processes: a folder
// swapped for a link while the library runs, and the files that killed
// processes leave behind. Each test reruns itself in a fresh process, since
// the folder is chosen, opened and cleared once per process.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/data_table.h"
#include "qeengine/file_storage2.h"
#include "qeengine/runtime_services.h"
#include "runtime/named_process_mutex.h"
#include "support/fresh_process.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::FieldStorageBase;
using share_ns::FileStorage2;
using Planar = share_ns::DataTable<double, 1, 2>;
using namespace share_ns::FileStorageMode;
using StatusSaver::kLoad;
using StatusSaver::kSave;

// The effective user id makes the name differ per user, for example qeengine-1000.
const std::string kOwn = "qeengine-" + std::to_string(::geteuid());

// The umask can remove bits from the mode given to mkdir, so chmod sets the exact one; without it
// 0777 would often end up as 0755.
void MakeFolder(const std::string& path, mode_t mode) {
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), mode);
}

// Sorted, since readdir promises no order. A folder that cannot be opened gives an empty list,
// just like an empty folder.
std::vector<std::string> EntriesOf(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

size_t CountTemporaryFiles(const std::vector<std::string>& names) {
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
    // The length test comes before substr, because a name of just three characters would make the
    // start position wrap around and throw.
    return name.rfind("~A4", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
  }));
}

// Ten records (i, 2i) with field 1 = i / 2.
bool FillTen(Planar& table) {
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue};
  if (!table.Init(1, ids, nullptr)) return false;
  for (int i = 0; i < 10; ++i) {
    const double xy[2] = {static_cast<double>(i), 2.0 * i};
    const double v = i * 0.5;
    // AddRecord must hand out the indices 0 to 9 in turn, as the coordinates and the field are
    // stored under i.
    if (table.AddRecord(false) != i || !table.SetCoordinates(i, xy, 0) || !table.SetField<1>(i, &v)) return false;
  }
  return true;
}

// Set only in the rerun process; elsewhere the result is an empty string.
std::string Root() {
  const char* root = std::getenv("QE_TEST_ROOT");
  return root != nullptr ? root : "";
}

TEST(TemporaryFolder, SavesAfterThePrivateFolderIsSwappedForALinkStayInTheFolderFirstOpened) {
  // This branch is the outer process: it prepares the folders, starts the same test again and
  // returns. Everything after it runs in the fresh process.
  if (!qe_test::InFreshProcess()) {
    qe_test::ScratchFolder root("swap");
    MakeFolder(root.File("shared"), 0777);  // writable by another user
    MakeFolder(root.File("theirs"), 0700);  // that user's own folder
    const qe_test::RerunResult rerun =
        qe_test::RerunCurrentTest({"QE_TEST_ROOT=" + root.path(), "QE_TMP=" + root.File("shared")});
    EXPECT_TRUE(rerun.passed) << rerun.command.output;
    // Checked again after the inner process has ended, so that files created while it was shutting
    // down count too.
    EXPECT_TRUE(EntriesOf(root.File("theirs")).empty());
    return;
  }
  const std::string own = Root() + "/shared/" + kOwn;
  const std::string moved = Root() + "/shared/moved";
  const std::string theirs = Root() + "/theirs";
  // The shared folder is open to other users, so the library works in a private folder inside it.
  // In the leftovers test the folder has mode 0700 and is used directly.
  ASSERT_EQ(qe_platform::ToUtf8(GetTemporaryPath()), own);

  Planar first;
  ASSERT_TRUE(FillTen(first));
  // This first save makes the library open its folder before the exchange, which the rest of the
  // test depends on.
  ASSERT_TRUE(first.SaveLoadFile(L"first", kSave));
  ASSERT_TRUE(Contains(EntriesOf(own), "first.ds00"));

  // The other user exchanges the private folder for a link to their folder.
  ASSERT_EQ(::rename(own.c_str(), moved.c_str()), 0);
  // From here on the old path leads to the other folder, while the one first opened is still there
  // under the name moved.
  ASSERT_EQ(::symlink(theirs.c_str(), own.c_str()), 0);

  Planar second;
  ASSERT_TRUE(FillTen(second));
  EXPECT_TRUE(second.SaveLoadFile(L"second", kSave));
  Planar loaded;
  // The saved file can no longer be reached through the path, so the load works only through the
  // folder opened earlier.
  EXPECT_TRUE(loaded.SaveLoadFile(L"first", kLoad));
  EXPECT_EQ(loaded.GetnRecords(), 10);
  qe_ns::NamedProcessMutex mutex;
  mutex.LockResource(L"qe-test-swap");
  EXPECT_TRUE(mutex.IsHeld());
  // Stays open until the end of the test, which is why exactly one temporary file is counted
  // below.
  FileStorage2<char> scratch;
  ASSERT_TRUE(scratch.InitFile(kReadWrite, nullptr, nullptr, nullptr));
  scratch.resize(1);

  EXPECT_TRUE(EntriesOf(theirs).empty()) << "no file was created through the link";
  const std::vector<std::string> kept = EntriesOf(moved);
  for (const char* name : {"first.ds00", "first.ds01", "second.ds00", "second.ds01",
                           "Ezwjbj_G2T12L9J244P6t50ZX0JV5X5N26BFC5P_qe-test-swap.lock"}) {
    EXPECT_TRUE(Contains(kept, name)) << name;
  }
  EXPECT_EQ(CountTemporaryFiles(kept), 1u) << "the scratch store's file";
  EXPECT_EQ(qe_platform::ToUtf8(GetTemporaryPath()), own) << "the folder keeps its name";
  mutex.Unlock();
}

// A forked child that runs body. The body calls tell(text) once: the text
// goes to the parent, and tell returns when the parent lets the child end;
// the body's objects are then destroyed before the child exits. The parent
// may kill the child instead.
using Tell = std::function<void(const std::string&)>;
// Uses two pipes: up carries the report to the parent, and down holds the child until the parent
// closes its end. The child closes its own copy of that end, as otherwise its read would never see
// the end of the pipe.
struct ReportingChild {
  pid_t pid = -1;
  int release = -1;
  std::string report;

  explicit ReportingChild(const std::function<void(const Tell&)>& body) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      body([&](const std::string& text) {
        const std::string line = text + '\n';
        (void)!::write(up[1], line.data(), line.size());
        // Blocks until the parent closes the pipe; nothing is ever sent through it.
        char byte;
        (void)!::read(down[0], &byte, 1);
      });
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release = down[1];
    // Reads up to the newline or the end of the pipe. A child that dies early or tells an empty
    // text leaves the report empty, which the test treats as a failed setup.
    char c;
    while (::read(up[0], &c, 1) == 1 && c != '\n') report += c;
    ::close(up[0]);
  }
  // SIGKILL gives the child no chance to run destructors, so its open stores leave their files
  // behind. End then collects the dead process.
  void Kill() {
    ::kill(pid, SIGKILL);
    End();
  }
  // Closing the pipe lets tell return, so the body's objects are destroyed before the child exits.
  // Both members are then reset, which makes a second call, such as the one from the destructor,
  // do nothing and return 0.
  int End() {
    if (release >= 0) ::close(release);
    release = -1;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~ReportingChild() { End(); }
};

TEST(TemporaryFolder, TheNextProcessRemovesTheTemporaryFilesOfAKilledOneAndKeepsThoseOfLiveOnes) {
  if (!qe_test::InFreshProcess()) {
    qe_test::ScratchFolder root("leftovers");
    MakeFolder(root.File("tmp"), 0700);
    const qe_test::RerunResult rerun =
        qe_test::RerunCurrentTest({"QE_TEST_ROOT=" + root.path(), "QE_TMP=" + root.File("tmp")});
    EXPECT_TRUE(rerun.passed) << rerun.command.output;
    return;
  }
  const std::string folder = Root() + "/tmp";
  // Each child's first use of the folder comes before this process's own.
  ReportingChild killed([](const Tell& tell) {
    FileStorage2<char> growing;
    Planar table;
    qe_ns::NamedProcessMutex mutex;
    if (!growing.InitFile(kReadWrite, nullptr, nullptr, nullptr)) return tell("");
    // Three frames of 1 MiB, so the file has grown past its first frame when the process is
    // killed.
    growing.resize(3 << 20);
    mutex.LockResource(L"qe-test-leftover");
    if (!FillTen(table) || !table.SaveLoadFile(L"saved", kSave)) return tell("");
    tell(qe_platform::ToUtf8(growing.GetFullPathName()));
  });
  ReportingChild living([](const Tell& tell) {
    FileStorage2<char> open_store;
    FileStorage2<char> closed_store;
    if (!open_store.InitFile(kReadWrite, nullptr, nullptr, nullptr)) return tell("");
    if (!closed_store.InitFile(kReadWrite, nullptr, nullptr, nullptr)) return tell("");
    open_store.resize(1);
    closed_store.resize(1);
    // A finished file that its store still owns, as between a Close and the
    // move into a save set.
    if (!closed_store.Close()) return tell("");
    // Both paths travel in one line, separated by a bar that the parent splits on.
    tell(qe_platform::ToUtf8(open_store.GetFullPathName()) + "|" + qe_platform::ToUtf8(closed_store.GetFullPathName()));
  });
  ASSERT_FALSE(killed.report.empty());
  const size_t bar = living.report.find('|');
  ASSERT_NE(bar, std::string::npos) << living.report;
  const std::string living_open = living.report.substr(0, bar);
  const std::string living_closed = living.report.substr(bar + 1);
  // Killed only after both children have reported, so all their files exist by then.
  killed.Kill();
  ASSERT_TRUE(qe_platform::FileExists(killed.report)) << "the killed process left its file";

  // The first use of the folder by this process, and so the moment when leftovers are removed. The
  // check that the killed process left its file has to come before it.
  ASSERT_EQ(qe_platform::ToUtf8(GetTemporaryPath()), folder);
  EXPECT_FALSE(qe_platform::FileExists(killed.report)) << "removed by this process's first use";
  EXPECT_TRUE(qe_platform::FileExists(living_open));
  EXPECT_TRUE(qe_platform::FileExists(living_closed));
  const std::vector<std::string> kept = EntriesOf(folder);
  for (const char* name : {"saved.ds00", "saved.ds01", "Ezwjbj_G2T12L9J244P6t50ZX0JV5X5N26BFC5P_qe-test-leftover.lock"}) {
    EXPECT_TRUE(Contains(kept, name)) << name;
  }
  // The two files of the living child, one open and one closed; the file of the killed process is
  // gone.
  EXPECT_EQ(CountTemporaryFiles(kept), 2u);
  Planar loaded;
  EXPECT_TRUE(loaded.SaveLoadFile(L"saved", kLoad)) << "the killed process's save set is intact";
  // A status of 0 means the child left normally, with its stores destroyed first.
  EXPECT_EQ(living.End(), 0);
  EXPECT_FALSE(qe_platform::FileExists(living_open)) << "deleted by its store";
}

}  // namespace
