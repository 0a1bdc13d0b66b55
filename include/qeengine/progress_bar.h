// Progress reporting: the host's progress sink and the library's sub-ranges.
//
// share_ns::ProgressBar is the object the host passes to long operations (a
// null pointer means no reporting). The host derives from it and receives
// positions through SetPos and StepIt. The library drives it with 64-bit step
// counts: SetTotal, then SetStep as work advances; the bar maps a step onto
// its 16-bit range and calls SetPos only when the position changes, so a
// driver may report every step. Steps above the total count as the total.
//
// SubProgressBar lets one phase own a slice of a parent's range: Attach
// reserves the slice (successive sub-bars take consecutive slices, never
// beyond what the parent has left) and the sub-bar's positions are reported
// into the parent. A sub-bar without a parent, or with an empty slice, is
// silent. The parent must outlive the sub-bar.
//
// A progress object is used by one thread at a time (parallel drivers report
// from the thread that waits for their tasks).
#pragma once

#include <cstdint>

#include "qeengine/export.h"

namespace share_ns {

class QE_EXPORT ProgressBar {
 public:
  // Range 100, position 0, nothing reserved, total 1, no report pending.
  ProgressBar();
  explicit ProgressBar(int16_t range);
  virtual ~ProgressBar();

  // Advances the host's display by one position unit; empty here.
  virtual void StepIt();
  // Moves to a position; here: StepIt once per unit up to the position.
  virtual void SetPos(int16_t position);

  // The number of steps of the whole range; 0 or less counts as 1. The next
  // SetStep reports again; the position is kept.
  void SetTotal(int64_t total);
  // Reports that `step` steps are done: calls SetPos(range * step / total)
  // when the step has left the unit last reported. Steps above the total are
  // taken as the total, negative steps never report.
  void SetStep(int64_t step);

  // Shared with the host: the first word is not used by the library.
  int32_t host_word = 0;
  // Position units of the whole bar.
  int16_t range = 100;
  // The last position reached.
  int16_t position = 0;
  // Units of the range handed to sub-bars so far.
  int16_t reserved = 0;
  // Steps that make up the whole range.
  int64_t total = 1;
  // The last step that still maps to the last reported position.
  int64_t next_threshold = INT64_MAX;
};

}  // namespace share_ns

class QE_EXPORT SubProgressBar : public share_ns::ProgressBar {
 public:
  SubProgressBar();

  // Reserves a slice of the parent (or none when the parent is null or has
  // range 0): a fraction of the parent's range, truncated, or for a negative
  // fraction whatever the parent has left; never more than it has left. The
  // parent's first reservation sets its total to its range, so that its steps
  // are its units. An empty slice makes this bar silent. Returns 0.
  int Attach(share_ns::ProgressBar* parent, float fraction);

  // Reports the position, limited to 0..range, into the parent's slice;
  // nothing when the bar is silent.
  void SetPos(int16_t position) override;

  share_ns::ProgressBar* parent() const { return parent_; }
  int16_t offset() const { return offset_; }

 private:
  share_ns::ProgressBar* parent_ = nullptr;
  int16_t offset_ = 0;
};
