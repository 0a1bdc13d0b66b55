// StatEngineError: the error record a model hands back to the host by value.
//
// It holds one error (a code and two texts; the first error set wins) and a
// chain of warnings in the order they were offered. Of each warning code at
// most Limit() warnings are kept (QE_MAX_WARNINGS, 10 when unset); after the
// last kept one of a code, a warning with code 109 and no text marks the cut.
// The record owns its texts and warnings. Allocation failures never throw:
// they set the code to 2 when no code is set yet and leave the record usable.
// Not safe for concurrent use; copies are independent.
#pragma once

#include <cstdint>
#include <map>

#include "qeengine/export.h"

class QE_EXPORT StatEngineError {
 public:
  struct Warning {
    int32_t code;
    wchar_t* text;  // owned, null when the warning has no text
    Warning* next;
  };

  // The limit is read from QE_MAX_WARNINGS; no code, no texts, no warnings.
  StatEngineError();
  // Duplicates the code, the texts and the warning chain (counts start empty).
  StatEngineError(const StatEngineError& other);
  // Takes the other's texts and warnings; the other is left empty.
  StatEngineError(StatEngineError&& other) noexcept;
  StatEngineError& operator=(StatEngineError other) noexcept;
  ~StatEngineError();

  // Records the error unless a code is already set (the first error wins).
  // Null texts stay null.
  void Set(int32_t code, const wchar_t* first_text, const wchar_t* second_text);

  // Offers a warning. Returns true when it was kept or dropped by the limit,
  // false when memory ran out (the code then becomes 2 if none was set).
  // Warnings of code 109 are never counted or limited.
  bool AddWarning(int32_t code, const wchar_t* text);

  // Set(other's code and texts), then moves the other's warning chain to the
  // end of this one; the other keeps its error but loses its warnings.
  // Warning counts are not merged.
  void Merge(StatEngineError& other);

  int32_t Limit() const { return limit_; }
  int32_t Code() const { return code_; }
  const wchar_t* FirstText() const { return first_text_; }
  const wchar_t* SecondText() const { return second_text_; }
  const Warning* FirstWarning() const { return head_; }

 private:
  void Append(Warning* warning);
  void FailWithMemory();
  void ClearWarnings();
  void Swap(StatEngineError& other) noexcept;

  int32_t limit_;
  std::map<int, int> counts_;
  int32_t code_ = 0;
  wchar_t* first_text_ = nullptr;
  wchar_t* second_text_ = nullptr;
  Warning* head_ = nullptr;
  Warning* tail_ = nullptr;
};
