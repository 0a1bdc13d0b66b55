/*
 * Checks what the library settles once per process: the temporary folder, flags read from the
 * environment at load, address-space and alignment values, lazily built statics, and loading and
 * unloading by a host. Such values are kept after their first use, so a test that needs a
 * different environment runs in a child process or starts a fresh program. Child bodies return 0
 * for success and another number for a failed check, and the parent compares that exit code. Tests
 * that change process-wide state in place put it back before they end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "runtime/environment_settings.h"
#include "runtime/lazy_static_guard.h"
#include "runtime/load_constants.h"
#include "runtime/process_values.h"
#include "support/child_process.h"

namespace {

// The process id in the name keeps parallel runs apart, and a folder left by an earlier run is
// wiped first. Mode 700 matters: a folder open to others would be used only through a sub-folder,
// and tests that expect the root itself would fail. The path stands in single quotes, so it must
// not contain one.
std::string MakeScratchFolder(const std::string& name) {
  std::string path = std::string(QE_TEST_BINARY_DIR) + "/scratch-" + name + "-" + std::to_string(::getpid());
  std::string command = "rm -rf '" + path + "' && mkdir -p '" + path + "' && chmod 700 '" + path + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return path;
}

// Clears every candidate of the temporary folder so a test sets only what it
// checks.
void ClearTemporaryCandidates(const std::string& unusable) {
  ::unsetenv("QE_TMP");
  ::unsetenv("TEMP");
  ::unsetenv("TMP");
  ::setenv("XDG_CACHE_HOME", (unusable + "/none").c_str(), 1);
  ::setenv("TMPDIR", (unusable + "/none/deeper").c_str(), 1);
}

TEST(TemporaryPath, MissingQeTmpFolderIsCreatedAndReturned) {
  const std::string root = MakeScratchFolder("tmp-create");
  // The path is cached on first use, so each case needs its own process; the changed variables
  // stay in the child as well.
  const int code = qe_test::RunInChildProcess([&] {
    ClearTemporaryCandidates(root);
    const std::string wanted = root + "/made-here";
    ::setenv("QE_TMP", wanted.c_str(), 1);
    const std::string got = qe_platform::ToUtf8(GetTemporaryPath());
    struct stat info;
    if (got != wanted) return 1;
    if (::lstat(wanted.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return 2;
    // The mask 077 covers every group and other permission bit, so a folder created with mode 755
    // would fail here.
    if ((info.st_mode & 077) != 0) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(TemporaryPath, QeTmpNamingAFileFallsToTheNextCandidate) {
  const std::string root = MakeScratchFolder("tmp-file");
  const int code = qe_test::RunInChildProcess([&] {
    ClearTemporaryCandidates(root);
    const std::string file = root + "/plain-file";
    std::ofstream(file) << "x";
    ::setenv("QE_TMP", file.c_str(), 1);
    const std::string temp = root + "/from-temp";
    ::setenv("TEMP", temp.c_str(), 1);
    // QE_TMP is tried before TEMP, and a plain file there must neither be used nor end the search.
    return qe_platform::ToUtf8(GetTemporaryPath()) == temp ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(TemporaryPath, NoUsableCandidateGivesTheEmptyString) {
  const std::string root = MakeScratchFolder("tmp-none");
  const int code = qe_test::RunInChildProcess([&] {
    ClearTemporaryCandidates(root);
    // Failure shows as an empty string behind a valid pointer, so callers test the first character
    // and not the pointer.
    return GetTemporaryPath()[0] == L'\0' ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(TemporaryPath, SecondCallReturnsTheSameBufferWithoutRereading) {
  const std::string root = MakeScratchFolder("tmp-twice");
  const int code = qe_test::RunInChildProcess([&] {
    ClearTemporaryCandidates(root);
    ::setenv("QE_TMP", root.c_str(), 1);
    const wchar_t* first = GetTemporaryPath();
    ::setenv("QE_TMP", (root + "/other").c_str(), 1);
    const wchar_t* second = GetTemporaryPath();
    // Comparing the pointers shows that the buffer is reused; comparing the text shows that the
    // second value of QE_TMP had no effect.
    return (first == second && qe_platform::ToUtf8(second) == root) ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// QE_TMP holds the link and TEMP the shared folder, so the answer shows both rules at once: the
// first is passed over, the second gets a sub-folder. The chmod after mkdir is needed because the
// umask can remove bits from the mode given to mkdir.
TEST(TemporaryPath, SharedOrForeignCandidatesAreNotUsedDirectly) {
  const std::string root = MakeScratchFolder("tmp-shared");
  const int code = qe_test::RunInChildProcess([&] {
    ClearTemporaryCandidates(root);
    // A world-writable folder is used through a private sub-folder.
    const std::string shared = root + "/shared";
    ::mkdir(shared.c_str(), 0777);
    ::chmod(shared.c_str(), 01777);
    // A symbolic link is skipped altogether.
    const std::string link = root + "/link";
    // Code 10 marks a setup failure, apart from the codes 1 and 2 of the checks below.
    if (::symlink(root.c_str(), link.c_str()) != 0) return 10;
    ::setenv("QE_TMP", link.c_str(), 1);
    ::setenv("TEMP", shared.c_str(), 1);
    // The effective user id in the name gives each user a folder of their own inside the shared
    // one.
    const std::string expected = shared + "/qeengine-" + std::to_string(::geteuid());
    const std::string got = qe_platform::ToUtf8(GetTemporaryPath());
    if (got != expected) return 1;
    struct stat info;
    if (::lstat(expected.c_str(), &info) != 0 || (info.st_mode & 077) != 0) return 2;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(LoadSettings, UsePriorFlagTakesTheFirstCharacterUpperCased) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // Only a leading Y or y counts: "yes" gives 'Y' and true, while "1" gives false, as do an empty
  // and an unset value.
  const Case cases[] = {{"yes", true}, {"Y", true}, {"N", false}, {"1", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(qe_ns::ParseUsePriorFlag(c.value), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(LoadSettings, UsePriorFlagMatchesTheEnvironmentAtLoad) {
  const char* value = std::getenv("QE_EMPIRICAL_BAYESIAN_KRIGING_USE_PRIOR_DISTRIBUTION");
  EXPECT_EQ(qe_ns::UsePriorDistribution(),
            qe_ns::ParseUsePriorFlag(value ? std::optional<std::string>(value) : std::nullopt));
}

TEST(LoadSettings, UsePriorFlagIsReadWhenTheLibraryLoads) {
  // Runs the check above in a fresh process whose environment turns it on.
  for (const char* value : {"yes", "N"}) {
    // The flag is fixed at load, so a setenv here would come too late. The test binary starts
    // itself again with the variable already set.
    const qe_test::CommandResult result = qe_test::RunCommand(
        "/proc/self/exe", {"--gtest_filter=LoadSettings.UsePriorFlagMatchesTheEnvironmentAtLoad"},
        {std::string("QE_EMPIRICAL_BAYESIAN_KRIGING_USE_PRIOR_DISTRIBUTION=") + value});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // A filter that matches nothing also exits with 0, so the output must show that one test
    // really ran.
    EXPECT_NE(result.output.find("1 test"), std::string::npos) << result.output;
  }
}

TEST(LoadSettings, EnvironmentIntegersParseLikeAtoiButSaturate) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // Parsing skips leading blanks and stops at the first character that is not a digit, so "12abc"
  // gives 12 and "abc" gives 0. Values too large for 32 bits stop at the nearest limit instead of
  // wrapping.
  const Case cases[] = {{"16", 16}, {"  7", 7}, {"-1", -1}, {"abc", 0}, {"", 0}, {"12abc", 12},
                        {"99999999999999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(qe_ns::ParseEnvironmentInteger(c.text), c.expected) << c.text;
}

TEST(ProcessValues, AddressSpaceScaleFollowsTheUserAddressSpace) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    uint64_t size;
    double scale;
    bool large;
  };
  // The expected scales fit a straight line from 1 at 2 GiB to 3 at 3.75 GiB, flat outside it. 3
  // GiB lies 1 / 1.75 = 4/7 of the way, which gives 1 + 2 * 4/7 = 15/7.
  const Case cases[] = {{2 * kGiB, 1.0, false}, {3 * kGiB, 15.0 / 7.0, false},
                        {3 * kGiB + 3 * kGiB / 4, 3.0, true}, {4 * kGiB, 3.0, true}, {0, 1.0, false}};
  for (const Case& c : cases) {
    const auto scale = qe_ns::AddressSpaceScale::FromAddressRange(0, c.size);
    EXPECT_NEAR(scale.scale, c.scale, 1e-12) << c.size;
    EXPECT_EQ(scale.large, c.large) << c.size;
  }
  EXPECT_TRUE(qe_ns::AddressSpaceScale::Instance().large) << "a 64-bit process has a large address space";
}

TEST(ProcessValues, AddressSpaceScaleCanBeForcedSmallForTests) {
  qe_ns::AddressSpaceScale::ForceForTesting(1.0);
  EXPECT_FALSE(qe_ns::AddressSpaceScale::Instance().large);
  // The forced value is shared by the whole process, so it is lifted again before other tests read
  // the instance.
  qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt);
  EXPECT_TRUE(qe_ns::AddressSpaceScale::Instance().large);
}

TEST(ProcessValues, AlignmentFollowsTheBranch) {
  // Branches 2 and 11 lie just outside the range 3 to 10 that the running process may report, and
  // they get the widest alignment, 64.
  const std::pair<int, uint32_t> cases[] = {{3, 16}, {8, 16}, {9, 32}, {10, 32}, {2, 64}, {11, 64}};
  for (auto [branch, alignment] : cases) {
    EXPECT_EQ(qe_ns::IntelMKLBranchInfo::AlignmentForBranch(branch), alignment) << branch;
  }
  EXPECT_GE(GetIntelMKLBranch(), 3);
  EXPECT_LE(GetIntelMKLBranch(), 10);
  EXPECT_EQ(GetIntelMKLAlignment(), qe_ns::IntelMKLBranchInfo::AlignmentForBranch(GetIntelMKLBranch()));
}

TEST(ProcessValues, LogBinRangeConstants) {
  const qe_ns::LogBinRange& r = qe_ns::LogBinRange::Instance();
  EXPECT_EQ(r.lowIndex, -34371);
  EXPECT_EQ(r.highIndex, 32771);
  // Both end bins count: 32771 + 34371 + 1 = 67143.
  EXPECT_EQ(r.binCount, 67143u);
  EXPECT_DOUBLE_EQ(r.base, std::pow(2.0, 1.0 / 64.0));
  EXPECT_EQ(r.logBase, std::log(r.base));
  EXPECT_EQ(r.inverseLogBase, 1.0 / r.logBase);
  EXPECT_EQ(r.indexScale, 0.5 * r.inverseLogBase);
  // This is 2^51 - 1.
  EXPECT_EQ(qe_ns::kArealValueBound, 2251799813685247.0);
}

TEST(ProcessValues, FileStorageErrorIsStickyUntilTheHostResetsIt) {
  // The flag lives for the whole process and is reached by reference, so it is cleared before the
  // test and again after it.
  share_ns::FileStorageError() = false;
  share_ns::RaiseFileStorageError();
  EXPECT_TRUE(share_ns::FileStorageError());
  share_ns::FileStorageError() = false;
}

struct Counted {
  static std::atomic<int> built;
  Counted() {
    built.fetch_add(1);
    // The pause keeps the first construction open long enough for other threads to arrive while it
    // is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};
std::atomic<int> Counted::built{0};

TEST(LazyStaticGuard, ManyThreadsBuildOnce) {
  static qe_ns::LazyStaticGuard<Counted> guard;
  std::vector<std::thread> threads;
  std::atomic<Counted*> seen[32];
  for (int i = 0; i < 32; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads start.
    threads.emplace_back([&, i] { seen[i] = &guard.Get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counted::built.load(), 1);
  for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());
}

TEST(LazyStaticGuard, ThrowingConstructionIsRetriedOnTheNextCall) {
  static qe_ns::LazyStaticGuard<int> guard;
  int attempts = 0;
  auto make = [&] {
    if (++attempts == 1) throw std::runtime_error("first attempt fails");
    return 42;
  };
  EXPECT_THROW(guard.Get(make), std::runtime_error);
  // An exception must leave the guard unbuilt; otherwise the next Get would hand out an object
  // that was never made.
  EXPECT_FALSE(guard.Built());
  EXPECT_EQ(guard.Get(make), 42);
  // One failed and one successful attempt; the value is built by the second call to Get.
  EXPECT_EQ(attempts, 2);
}

TEST(LibraryLoad, HostThatLoadsAndUnloadsExitsCleanlyWithOneBanner) {
  const qe_test::CommandResult result =
      qe_test::RunCommand(QE_DLOPEN_HOST_PATH, {QE_LIBRARY_PATH}, {"QE_DEBUG_OUTPUT=1"});
  // A crash in the library's cleanup at unload or exit would show up as a non-zero exit code.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::string banner = "******************************************  qeengine_init ***";
  size_t count = 0;
  // Counts every occurrence, since a second banner would mean that the start-up code ran twice.
  for (size_t at = result.output.find(banner); at != std::string::npos; at = result.output.find(banner, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << result.output;
}

}  // namespace
