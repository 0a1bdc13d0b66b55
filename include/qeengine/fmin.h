// FMin: the first local minimum, from the left, of an expensive function of
// one variable on an interval [a, b].
//
// A derived class supplies the function as fminF. getFirstMinF walks right
// from a with steps growing by 1.3 while a parabola through the last three
// samples predicts the next one to 1 %, halves the step where it does not,
// and finishes with one parabolic step through the three samples around the
// lowest one. It spends as few evaluations as it can (at most maxNodes
// samples plus one vertex) and does not look for the global minimum.
//
// The sample array exists only during one getFirstMinF call. One object runs
// one search at a time; fminF is called on the caller's thread.
#pragma once

#include <cstdint>

#include "qeengine/export.h"

struct DblPoint {
  double x;
  double value;
};

class QE_EXPORT FMin {
 public:
  // The function to minimise; it may stop early when cancel is raised.
  virtual double fminF(double x, const volatile int32_t& cancel) = 0;
  virtual ~FMin();

  // 0 with the minimum in xmin and fmin; 2 when the cancel flag was raised
  // (the outputs hold the best point known, or 0); -1 when the sample array
  // cannot be allocated (outputs untouched) or grown. n sets the first step
  // (b - a) / n and the initial capacity; maxNodes caps the samples. a < b.
  int getFirstMinF(double& xmin, double& fmin, double a, double b, int n, int maxNodes,
                   const volatile int32_t& cancel);

 protected:
  FMin() = default;
  // Outside a search the sample array is empty: copies start without one.
  FMin(const FMin&) {}
  FMin& operator=(const FMin&) { return *this; }

 private:
  int addnode(double x, const volatile int32_t& cancel);
  int insertnode(int at, double x, const volatile int32_t& cancel);
  void getparabola(double& a, double& b, double& c, int i, int j, int k) const;
  int checkUnfit(int m) const;
  int first4(double a, double b, int n, int maxNodes, const volatile int32_t& cancel);
  int findmin(DblPoint& answer, double b, int maxNodes, const volatile int32_t& cancel);
  int refine(DblPoint& answer, int i, const volatile int32_t& cancel);
  bool grow();
  void release();

  DblPoint* nodes = nullptr;  // sorted by x
  int nNodes = 0;
  int nodesCapacity = 0;
};
