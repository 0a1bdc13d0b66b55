// Conversion of planar points and line segments onto a fine square lattice
// of int32 nodes, memoised as a save set shared by every process.
//
// share_ns::DataStorageConverter<T, nRec> turns the records of a
// DataStorage<T, nRec, 2> into the integer-cell storage `output`
// (DataStorage<int32_t, nRec, 2>): a point becomes the lattice node nearest
// to it, with field 24 holding the index of its source record; a segment is
// clipped to the lattice box and becomes the pair of nodes nearest to its
// clipped ends. Node (i, j) stands at (box[0] + i cellSize, box[1] + j
// cellSize). Points outside the closed box, segments that miss the box and
// records with a non-finite coordinate add nothing.
//
// Memoisation: the result is kept as the save set "qe" + 32 hexadecimal
// digits of a digest of the source's content digest and the lattice + "-m"
// in the temporary folder, built under the computation mutex of that name,
// so that the same conversion asked again, here or in another process,
// loads the stored result. A stored set that cannot be loaded (missing,
// damaged, of another build) is converted again on fresh temporary stores
// and saved over the name. The library never deletes these sets.
//
// Instances: <double, 1> (planar points, kind 1), <double, 2> (line
// features, kind 0) and <int32_t, 2> (segment cells, kind 0, ends taken as
// doubles).
//
// Ownership: the owner (a model) holds the converter and its output, sets
// the lattice (or lets ConvertDataAutoCell choose it) and borrows the
// source. Thread safety: one owner thread; the cancel flag is only read.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "qeengine/data_storage.h"
#include "qeengine/stream_saver_keeper.h"

namespace share_ns {

template <class T, int nRec>
class DataStorageConverter {
  static_assert((nRec == 1 && std::is_same_v<T, double>) || nRec == 2, "points of doubles or segments");

 public:
  using Source = DataStorage<T, nRec, 2>;
  using Output = DataStorage<int32_t, nRec, 2>;
  // The kind byte of the key: 1 for points, 0 for segments.
  static constexpr uint8_t kKind = nRec == 1 ? 1 : 0;

  // Lattice box: minimum x, minimum y, maximum x, maximum y.
  double box[4] = {0.0, 0.0, 0.0, 0.0};
  // Nodes per unit of length, and its reciprocal, the node spacing.
  double scale = 1.0;
  double cellSize = 1.0;
  // The converted (or loaded) cell storage.
  Output output;

  // Converts the source with the lattice above into output, or loads the
  // stored result. 0 (converted and saved, or loaded); the code of the
  // source's digest when it cannot be built (before the mutex is taken); 2
  // when the output cannot be declared, a record cannot be read or written,
  // a node falls outside int32, the tree cannot be built (also when cancelled
  // there) or the result cannot be saved; 25 when the flag is raised before
  // a record. After a failure the output is not cleared; discard it. A null
  // cancel flag is never raised.
  int ConvertData(const Source& source, const volatile int32_t* cancel);

  // Chooses the lattice for a point source and converts: the source's box
  // widened on every side by the smallest power of two not below distance
  // (nothing for a distance that is not positive), and the largest
  // power-of-two scale that keeps every node of the box within
  // 0 .. 2^31 - 2. 2 when the source has no box, the distance is not finite
  // or no finite scale exists (a box that is infinitely wide, or so narrow
  // that no power of two reaches it).
  int ConvertDataAutoCell(const Source& source, const volatile int32_t* cancel, double distance)
    requires(nRec == 1);

  // The key of a conversion of a source with this digest: the literal items
  // that name the operation, its version, the source, the kind and the
  // lattice.
  void FillKey(const uint8_t (&sourceDigest)[16], qe_ns::StreamSaverKeeper& keeper) const;
  // "qe" + the 32 hexadecimal digits of the key's state digest + "-m"; 0 or
  // the code of the digest.
  int SaveName(const uint8_t (&sourceDigest)[16], std::wstring& name) const;

  // The nearest node: floor((p - box minimum) scale + 0.5) per axis (a
  // coordinate half-way between two nodes goes to the upper one). False when
  // it does not fit int32 (or p is not finite).
  bool NearestNode(const double p[2], int32_t node[2]) const;
  // NearestNode of a point inside the closed box: kNodeInBox with the node,
  // kOutsideBox (also for a non-finite point), or kNodeBeyondInt32.
  enum NodeInBox { kNodeInBox = 0, kOutsideBox = 1, kNodeBeyondInt32 = 2 };
  NodeInBox NearestNodeInBox(const double p[2], int32_t node[2]) const;
  // Clips the segment to the box, moving its ends onto the box's edges. The
  // minimum edges are closed and the maximum edges open on an axis where the
  // segment has no extent. False when the segment misses the box.
  bool ClipSegment(double a[2], double b[2]) const;

 private:
  bool DeclareOutput();
  // 0, 2 (a failed read or write, a node outside int32) for one record.
  int ConvertRecord(const Source& source, int64_t record, DataTableStatus& cursor);
  int ConvertAndSave(const Source& source, const volatile int32_t* cancel, const std::wstring& name);
};

extern template class DataStorageConverter<double, 1>;
extern template class DataStorageConverter<double, 2>;
extern template class DataStorageConverter<int32_t, 2>;

}  // namespace share_ns
