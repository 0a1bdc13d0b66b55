/*
 * Checks an error object that holds one code with two optional texts and a linked chain of
 * warnings. Chain copies the linked warnings into plain entries so that whole sequences can be
 * compared, and MaxWarnings sets the environment variable from which a new object takes its limit
 * per code. Further tests cover merging, copying and moving, where ownership of the texts and
 * warnings is the point. The last ones make chosen allocations fail and check the code that
 * remains.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/stat_engine_error.h"

namespace {

// Owns its text, so an entry stays valid after the warning it came from has been moved or freed.
struct Entry {
  int code;
  std::wstring text;  // "<null>" for a warning without text
  bool operator==(const Entry&) const = default;
};

// Follows next from the first warning until null, so the result keeps the order in which warnings
// were added. A null text becomes "<null>", because building a std::wstring from a null pointer is
// undefined.
std::vector<Entry> Chain(const StatEngineError& e) {
  std::vector<Entry> out;
  for (const StatEngineError::Warning* w = e.FirstWarning(); w != nullptr; w = w->next) {
    out.push_back({w->code, w->text != nullptr ? w->text : L"<null>"});
  }
  return out;
}

// Sets QE_MAX_WARNINGS for the life of the object.
class MaxWarnings {
 public:
  // The old value is copied into a string before the variable changes, because setenv and unsetenv
  // may invalidate the pointer that getenv returned.
  explicit MaxWarnings(std::optional<const char*> value) {
    if (const char* old = std::getenv("QE_MAX_WARNINGS")) saved_ = old;
    if (value) {
      ::setenv("QE_MAX_WARNINGS", *value, 1);
    } else {
      ::unsetenv("QE_MAX_WARNINGS");
    }
  }
  // Restores the old value, or removes the variable if it was not set before.
  ~MaxWarnings() {
    if (saved_) {
      ::setenv("QE_MAX_WARNINGS", saved_->c_str(), 1);
    } else {
      ::unsetenv("QE_MAX_WARNINGS");
    }
  }

 private:
  // Empty means the variable was unset, which differs from set to an empty string.
  std::optional<std::string> saved_;
};

class StatEngineErrorAllocation : public ::testing::Test {
 protected:
  // Switches the injected failure off even when a check stopped the test early, so that it cannot
  // strike a later test.
  void TearDown() override { qe_ns::FailStatEngineAllocationForTesting(-1); }
};

TEST(GetMaxWarnings, ReadsTheVariableWithTenWhenUnset) {
  struct Case {
    std::optional<const char*> value;
    int32_t expected;
  };
  // Only an unset variable gives the default 10. Text without a number gives 0, " 25x" gives 25,
  // and a negative value is kept as it is.
  const Case cases[] = {{std::nullopt, 10}, {"3", 3}, {"0", 0}, {"abc", 0}, {"-2", -2}, {" 25x", 25}};
  for (const Case& c : cases) {
    MaxWarnings setting(c.value);
    EXPECT_EQ(qe_ns::GetMaxWarnings(), c.expected) << c.value.value_or("<unset>");
    EXPECT_EQ(StatEngineError().Limit(), c.expected);
  }
}

TEST(StatEngineError, KeepsTheLimitPerCodeAndMarksTheCutWith109) {
  // Must stand before the object below, which takes its limit when it is built.
  MaxWarnings setting("10");
  StatEngineError e;
  for (int i = 0; i < 14; ++i) {
    // AddWarning returns true for the dropped warnings 10 to 13 as well; false is kept for a
    // failed allocation.
    EXPECT_TRUE(e.AddWarning(110, (L"w" + std::to_wstring(i)).c_str()));
    if (i % 4 == 0) {
      EXPECT_TRUE(e.AddWarning(7, nullptr));
    }
  }
  // Ten warnings of code 110, a single 109 straight after "w9", and code 7 at i = 0, 4, 8 and 12
  // make 15 entries. Code 7 has its own count, so it still gets in after 110 is full.
  std::vector<Entry> expected;
  for (int i = 0; i < 14; ++i) {
    if (i < 10) expected.push_back({110, L"w" + std::to_wstring(i)});
    if (i == 9) expected.push_back({109, L"<null>"});
    if (i % 4 == 0) expected.push_back({7, L"<null>"});
  }
  EXPECT_EQ(Chain(e), expected);
  // Warnings, even cut ones, leave the error code at 0.
  EXPECT_EQ(e.Code(), 0);
}

TEST(StatEngineError, LimitZeroDropsEverythingBut109) {
  MaxWarnings setting("0");
  StatEngineError e;
  EXPECT_TRUE(e.AddWarning(110, L"a"));
  EXPECT_TRUE(e.AddWarning(109, L"kept"));
  EXPECT_TRUE(e.AddWarning(109, nullptr));
  EXPECT_TRUE(e.AddWarning(5, L"b"));
  EXPECT_EQ(Chain(e), (std::vector<Entry>{{109, L"kept"}, {109, L"<null>"}}));
}

TEST(StatEngineError, FirstSetWinsAndNullTextsStayNull) {
  StatEngineError e;
  e.Set(6, L"first", nullptr);
  e.Set(7, L"second", L"other");
  EXPECT_EQ(e.Code(), 6);
  EXPECT_STREQ(e.FirstText(), L"first");
  EXPECT_EQ(e.SecondText(), nullptr);

  // Code 0 is "no error yet": a later Set replaces its texts.
  StatEngineError zero;
  zero.Set(0, L"a", L"b");
  zero.Set(3, nullptr, L"c");
  EXPECT_EQ(zero.Code(), 3);
  EXPECT_EQ(zero.FirstText(), nullptr);
  EXPECT_STREQ(zero.SecondText(), L"c");
}

TEST(StatEngineError, MergeTakesTheErrorWhenNoneAndMovesTheWarnings) {
  StatEngineError a;
  a.AddWarning(1, L"a1");
  StatEngineError b;
  b.Set(4, L"b-error", L"detail");
  b.AddWarning(2, L"b1");
  b.AddWarning(3, nullptr);
  a.Merge(b);
  EXPECT_EQ(a.Code(), 4);
  EXPECT_STREQ(a.FirstText(), L"b-error");
  EXPECT_STREQ(a.SecondText(), L"detail");
  EXPECT_EQ(Chain(a), (std::vector<Entry>{{1, L"a1"}, {2, L"b1"}, {3, L"<null>"}}));
  // The warnings change owner, so the source ends with an empty chain, but it keeps its own error
  // code.
  EXPECT_EQ(b.FirstWarning(), nullptr);
  EXPECT_EQ(b.Code(), 4);
  // The merged chain keeps growing at its new tail; the other starts afresh.
  a.AddWarning(8, L"after");
  b.AddWarning(9, L"b-again");
  EXPECT_EQ(Chain(a).back(), (Entry{8, L"after"}));
  EXPECT_EQ(Chain(b), (std::vector<Entry>{{9, L"b-again"}}));

  StatEngineError c;
  c.Set(5, L"own", nullptr);
  c.Merge(a);
  EXPECT_EQ(c.Code(), 5);
  EXPECT_STREQ(c.FirstText(), L"own");
  // a1, b1, the warning without text and "after" all move over, although c keeps its own error.
  EXPECT_EQ(Chain(c).size(), 4u);
  // Merging an object with itself must neither lose the chain nor link it into a loop.
  c.Merge(c);
  EXPECT_EQ(Chain(c).size(), 4u);
}

TEST(StatEngineError, CopiesAreIndependentAndMovesEmptyTheSource) {
  StatEngineError a;
  a.Set(10, L"x", L"y");
  a.AddWarning(1, L"w");
  StatEngineError copy(a);
  EXPECT_EQ(copy.Code(), 10);
  EXPECT_STREQ(copy.FirstText(), L"x");
  // Different addresses prove that the text was duplicated; a shared pointer would be freed twice.
  EXPECT_NE(copy.FirstText(), a.FirstText());
  EXPECT_EQ(Chain(copy), Chain(a));
  EXPECT_EQ(Chain(a).size(), 1u);

  StatEngineError moved(std::move(a));
  EXPECT_EQ(Chain(moved), (std::vector<Entry>{{1, L"w"}}));
  EXPECT_EQ(a.FirstWarning(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.FirstText(), nullptr);

  StatEngineError assigned;
  assigned = copy;
  EXPECT_STREQ(assigned.SecondText(), L"y");
  // Assigning an empty object must clear the old code and warnings too.
  assigned = StatEngineError();
  EXPECT_EQ(assigned.Code(), 0);
  EXPECT_EQ(assigned.FirstWarning(), nullptr);
}

TEST_F(StatEngineErrorAllocation, FailedAllocationsBecomeCode2OnlyWithoutAnEarlierCode) {
  {
    StatEngineError e;
    // The argument is the number of allocations that still succeed: 0 fails the very next one, 1
    // the one after it. The failure strikes once, so the second AddWarning below works.
    qe_ns::FailStatEngineAllocationForTesting(0);  // the text copy fails
    EXPECT_FALSE(e.AddWarning(3, L"text"));
    EXPECT_EQ(e.Code(), 2);
    EXPECT_EQ(e.FirstWarning(), nullptr);
    // Still usable.
    EXPECT_TRUE(e.AddWarning(3, L"text"));
    EXPECT_EQ(Chain(e).size(), 1u);
  }
  {
    StatEngineError e;
    e.Set(7, nullptr, nullptr);
    qe_ns::FailStatEngineAllocationForTesting(1);  // the text succeeds, the node fails
    EXPECT_FALSE(e.AddWarning(3, L"text"));
    // The earlier code 7 outranks the allocation failure.
    EXPECT_EQ(e.Code(), 7);
  }
  {
    StatEngineError e;
    qe_ns::FailStatEngineAllocationForTesting(1);  // the second text fails
    e.Set(6, L"one", L"two");
    EXPECT_EQ(e.Code(), 6);
    // When the second copy fails the first is dropped too, so the texts are never half set, while
    // code 6 stays.
    EXPECT_EQ(e.FirstText(), nullptr);
    EXPECT_EQ(e.SecondText(), nullptr);
  }
  {
    StatEngineError e;
    qe_ns::FailStatEngineAllocationForTesting(0);
    e.Set(0, L"one", nullptr);
    // Code 0 means no error yet, so here the failed copy takes its place as code 2.
    EXPECT_EQ(e.Code(), 2);
  }
}

}  // namespace
