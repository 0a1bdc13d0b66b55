// PairsManager1: the host's handle on the semivariogram and covariance
// clouds. It owns one pairs set (qeengine/pairs_base.h) over one or two host
// data arrays, created by Init, and keeps up to 30 wide-string names for the
// host. PairsManagerBase is its abstract base.
//
// State stream (SaveLoad): the manager's block holds its variable-count field
// and the names; with mode bit 2 (kStreamIdentities) also an identity word of
// the pairs set. The set's own state is saved through the set's SaveLoad.
// Names are stored as UTF-16LE with their terminating zero; a read refuses
// (29) a name whose byte count is odd, runs past the stream or lacks the
// terminating zero.
//
// Ownership: the manager owns its names and its set; the set borrows the
// data arrays. Copies are deep (new names, a new set with the same fields
// over the same borrowed arrays). Threads: one thread at a time changes a
// manager; reading pairs follows PairsBase.
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/pairs_base.h"
#include "qeengine/state_stream.h"

// Mode bit of SaveLoad that adds 32-bit identity words of referenced objects
// (for comparing states; never read back into pointers).
inline constexpr int32_t kStreamIdentities = 4;

// A 32-bit identity word of an object (0 for none): the two halves of its
// address folded together.
QE_EXPORT uint32_t StreamIdentityWord(const void* object);

class QE_EXPORT PairsManagerBase {
 public:
  static constexpr int32_t kNameCount = 30;

  PairsManagerBase() = default;
  // Copies nVariablesField and duplicates every name; throws std::bad_alloc
  // when memory runs out.
  PairsManagerBase(const PairsManagerBase& other);
  PairsManagerBase& operator=(const PairsManagerBase& other);
  virtual ~PairsManagerBase();

  // Block version 1 {int32 nVariablesField; per name a presence byte, and for
  // a present name a uint32 byte count 2 (characters + 1) and the UTF-16
  // units with their zero}. 0; 2 when a name cannot be allocated; 29 for a
  // block of another version or a bad name.
  virtual int32_t SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int32_t mode);
  virtual int32_t GetnVariables() { return nVariablesField; }
  virtual int32_t GetnPairsSets() = 0;
  virtual int32_t GetiPairsSet(int32_t a, int32_t b) = 0;
  virtual void QueryPairsSetVariogramVariables(int32_t set, int32_t& a, int32_t& b) = 0;
  virtual void QueryPairsSetVariables(int32_t set, int32_t& a, int32_t& b) = 0;
  virtual void SetnVariables(int32_t n) { nVariablesField = n; }
  // Name i < 30, or null (also for an index out of range).
  virtual const wchar_t* GetName(int32_t i);
  // Frees name i and stores a copy of name (null leaves it null): 0, 2 when
  // the copy cannot be made, 1 for an index out of range.
  virtual int32_t SetName(int32_t i, const wchar_t* name);
  virtual PairsBase* GetPairsSet(int32_t a, int32_t b) = 0;
  virtual PairsBase* GetPairsSet(int32_t set) = 0;

 protected:
  void FreeNames();

  int32_t nVariablesField = 0;
  wchar_t* names[kNameCount] = {};
};

class QE_EXPORT PairsManager1 : public PairsManagerBase {
 public:
  PairsManager1() = default;
  // Throws std::bad_alloc when memory runs out.
  PairsManager1(const PairsManager1& other);
  PairsManager1& operator=(const PairsManager1& other);
  ~PairsManager1() override;

  // Replaces the pairs set by a new empty one: 0, or 2 (then no set).
  int32_t Init();

  // Block version 1 {the base block; with kStreamIdentities the set's
  // identity word}.
  int32_t SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int32_t mode) override;
  int32_t GetnVariables() override { return 2; }
  int32_t GetnPairsSets() override { return 1; }
  int32_t GetiPairsSet(int32_t, int32_t) override { return 0; }
  void QueryPairsSetVariogramVariables(int32_t, int32_t& a, int32_t& b) override {
    a = 0;
    b = 0;
  }
  void QueryPairsSetVariables(int32_t, int32_t& a, int32_t& b) override {
    a = 0;
    b = 1;
  }
  void SetnVariables(int32_t) override {}
  // The set (null before Init); the arguments are ignored.
  PairsBase* GetPairsSet(int32_t, int32_t) override { return pairsSet; }
  PairsBase* GetPairsSet(int32_t) override { return pairsSet; }

 private:
  PairsBase* pairsSet = nullptr;
};
