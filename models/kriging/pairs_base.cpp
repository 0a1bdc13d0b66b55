/*
 * Gives a pairs set its neutral defaults, with kind 0, no symmetry, two dimensions and a pair
 * index of 0, for derived sets to override where they offer more.
 */
#include "qeengine/pairs_base.h"

PairsBase::~PairsBase() = default;

int32_t PairsBase::SetType(int32_t) { return 0; }
int32_t PairsBase::GetDefaultType() { return 0; }
int32_t PairsBase::ReservedQuery(int32_t) { return 1; }
void PairsBase::GetPairIndex(int64_t* index, int32_t* extra, int32_t, int32_t) {
  *index = 0;
  *extra = 0;
}
bool PairsBase::IsSymmetric() { return false; }
int32_t PairsBase::GetDimension() { return 2; }
int32_t PairsBase::ReservedCount1() { return 0; }
int32_t PairsBase::ReservedCount2() { return 0; }
int32_t PairsBase::ReservedCount3() { return 0; }
