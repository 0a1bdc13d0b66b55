/*
 * Keeps one failure code with up to two texts, plus a linked list of warnings, all in memory the
 * record owns. The first non-zero code stays: Set and Merge do not replace it, and running out of
 * memory becomes code 2 just when no code is present. AddWarning limits how many warnings of one
 * code are stored, using per-code counts. Allocations of texts and warning nodes pass through a
 * process-wide countdown that tests can arm.
 */
#include "runtime/stat_engine_error.h"

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <utility>

#include "runtime/environment_settings.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

std::atomic<int32_t> g_allocations_before_failure{-1};

// True when the hook says this allocation must fail.
bool InjectedFailure() {
  int32_t left = g_allocations_before_failure.load();
  // Started at 2, the first two calls see 2 and 1 and return false; the third sees 0, returns true
  // and leaves -1, so just one allocation fails. A lost exchange reloads left and tries again.
  while (left >= 0) {
    if (g_allocations_before_failure.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}

// A copy of a text in its own allocation; null when memory is short.
wchar_t* DuplicateText(const wchar_t* text) {
  if (InjectedFailure()) return nullptr;
  const size_t n = std::wcslen(text) + 1;
  auto* copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text, n);
  return copy;
}

// Takes ownership of text only on success; on null the caller still has to free it.
StatEngineError::Warning* NewWarning(int32_t code, wchar_t* text) {
  if (InjectedFailure()) return nullptr;
  return new (std::nothrow) StatEngineError::Warning{code, text, nullptr};
}

}  // namespace

int32_t GetMaxWarnings() {
  return ReadEnvironmentInteger("QE_MAX_WARNINGS").value_or(kDefaultMaxWarnings);
}

void FailStatEngineAllocationForTesting(int32_t successful) {
  g_allocations_before_failure.store(successful < 0 ? -1 : successful);
}

}  // namespace qe_ns

StatEngineError::StatEngineError() : limit_(qe_ns::GetMaxWarnings()) {}

StatEngineError::StatEngineError(const StatEngineError& other)
    : limit_(other.limit_), code_(other.code_) {
  bool failed = false;
  if (other.first_text_ != nullptr) {
    first_text_ = qe_ns::DuplicateText(other.first_text_);
    failed |= first_text_ == nullptr;
  }
  if (other.second_text_ != nullptr) {
    second_text_ = qe_ns::DuplicateText(other.second_text_);
    failed |= second_text_ == nullptr;
  }
  for (const Warning* w = other.head_; w != nullptr && !failed; w = w->next) {
    wchar_t* text = nullptr;
    if (w->text != nullptr && (text = qe_ns::DuplicateText(w->text)) == nullptr) {
      failed = true;
      break;
    }
    Warning* copy = qe_ns::NewWarning(w->code, text);
    if (copy == nullptr) {
      std::free(text);
      failed = true;
      break;
    }
    Append(copy);
  }
  if (failed) FailWithMemory();
}

StatEngineError::StatEngineError(StatEngineError&& other) noexcept
    : limit_(other.limit_),
      counts_(std::move(other.counts_)),
      code_(other.code_),
      first_text_(std::exchange(other.first_text_, nullptr)),
      second_text_(std::exchange(other.second_text_, nullptr)),
      head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)) {
  other.counts_.clear();
}

// The parameter is already a complete copied or moved value, so after the swap its destructor
// frees the old contents, and self-assignment needs no test.
StatEngineError& StatEngineError::operator=(StatEngineError other) noexcept {
  Swap(other);
  return *this;
}

StatEngineError::~StatEngineError() {
  std::free(first_text_);
  std::free(second_text_);
  ClearWarnings();
}

void StatEngineError::Swap(StatEngineError& other) noexcept {
  std::swap(limit_, other.limit_);
  counts_.swap(other.counts_);
  std::swap(code_, other.code_);
  std::swap(first_text_, other.first_text_);
  std::swap(second_text_, other.second_text_);
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
}

void StatEngineError::ClearWarnings() {
  for (Warning* w = head_; w != nullptr;) {
    Warning* next = w->next;
    std::free(w->text);
    delete w;
    w = next;
  }
  head_ = tail_ = nullptr;
}

void StatEngineError::FailWithMemory() {
  if (code_ == 0) code_ = qe_ns::kNotEnoughMemory;
}

void StatEngineError::Append(Warning* warning) {
  if (tail_ == nullptr) {
    head_ = warning;
  } else {
    tail_->next = warning;
  }
  tail_ = warning;
}

// The texts are stored both or not at all. If a copy fails, a non-zero code is still kept but
// without texts, and a zero code becomes 2.
void StatEngineError::Set(int32_t code, const wchar_t* first_text, const wchar_t* second_text) {
  if (code_ != 0) return;
  code_ = code;
  // A previous Set with code 0 may have left texts.
  std::free(std::exchange(first_text_, nullptr));
  std::free(std::exchange(second_text_, nullptr));
  wchar_t* first = nullptr;
  wchar_t* second = nullptr;
  bool failed = false;
  if (first_text != nullptr) failed |= (first = qe_ns::DuplicateText(first_text)) == nullptr;
  if (!failed && second_text != nullptr) {
    failed |= (second = qe_ns::DuplicateText(second_text)) == nullptr;
  }
  if (failed) {
    // second is null here: it is not copied after first fails, and it is null if its own copy
    // fails.
    std::free(first);
    FailWithMemory();
    return;
  }
  first_text_ = first;
  second_text_ = second;
}

bool StatEngineError::AddWarning(int32_t code, const wchar_t* text) {
  int count = 0;
  if (code != qe_ns::kWarningsSuppressed) {
    try {
      count = ++counts_[code];
    } catch (...) {
      FailWithMemory();
      return false;
    }
    // Suppression is not a failure. With a limit of 10 the tenth warning is stored and followed by
    // the 109 marker, and the eleventh is only counted; a limit of 0 stores neither.
    if (count > limit_) return true;
  }
  wchar_t* copy = nullptr;
  if (text != nullptr && (copy = qe_ns::DuplicateText(text)) == nullptr) {
    FailWithMemory();
    return false;
  }
  Warning* warning = qe_ns::NewWarning(code, copy);
  if (warning == nullptr) {
    std::free(copy);
    FailWithMemory();
    return false;
  }
  Append(warning);
  if (code != qe_ns::kWarningsSuppressed && count == limit_) {
    Warning* marker = qe_ns::NewWarning(qe_ns::kWarningsSuppressed, nullptr);
    if (marker == nullptr) {
      FailWithMemory();
      return false;
    }
    Append(marker);
  }
  return true;
}

// Copies the code and texts but relinks the warnings, so that step needs no memory and other is
// left without warnings; the per-code counts are not consulted.
void StatEngineError::Merge(StatEngineError& other) {
  // Splicing the list onto itself would close it into a ring and then drop it.
  if (&other == this) return;
  Set(other.code_, other.first_text_, other.second_text_);
  if (other.head_ != nullptr) {
    if (tail_ == nullptr) {
      head_ = other.head_;
    } else {
      tail_->next = other.head_;
    }
    tail_ = other.tail_;
    other.head_ = other.tail_ = nullptr;
  }
}
