// One tile of a contour build: its set-up on the lattice, its nodes'
// coordinates and values, the seed nodes evaluated before any tile runs, and
// the contouring of every level inside it (propagation, refinement, traces,
// clipping and class rings).
//
// A tile is processed by one worker with that worker's status object; it
// reads the point cache and writes only its own fields.
#pragma once

#include <cstdint>
#include <vector>

#include "contour/contour_lattice.h"
#include "qeengine/contour_builder.h"

namespace qe_ns {

// Lays out tile (row, column) of the lattice and allocates its nodes;
// refining points mark nodes near them. Throws std::bad_alloc.
void SetUpTile(ContourTile& tile, const ContourBuilder& builder, const ContourLattice& lattice, int64_t row,
               int64_t column, const R8Envelope& clip);

// Computes the node's lattice and model coordinates (once).
void EnsureCoordinates(ContourTile& tile, ContourNode& node);

// The node's value from the cache or the interpolator; 0 or the
// interpolator's error (the node unchanged then).
int EvaluateNode(ContourTile& tile, ContourNode& node);
// The same with the cache already read: its value of the node, or null.
int EvaluateNodeFrom(ContourTile& tile, ContourNode& node, const double* cached);
// Reads the cache once for the whole tile: per node index whether the cache
// holds the node's key, and its value. The cache is not changed while tiles
// run, so this answers what EvaluateNode would look up.
void ReadTileCache(const ContourTile& tile, std::vector<uint8_t>& found, std::vector<double>& values);

// Whether the node is evaluated before any tile runs.
bool IsSeedNode(const ContourTile& tile, uint32_t a, uint32_t b);
// Filled builds: the ring of nodes outside the tile's own triangle.
bool IsOuterNode(const ContourTile& tile, uint32_t a, uint32_t b);

// Contours every level of the tile; 0, 25 or the first evaluation error.
int ProcessTile(ContourTile& tile, sb_ns::BaseClassStatus* status);

// Test hook: the contouring a build runs on its tiles (null: ProcessTile),
// so that a build's output can be compared with a reference search's.
using TileProcessor = int (*)(ContourTile& tile, sb_ns::BaseClassStatus* status);
void SetTileProcessorForTesting(TileProcessor processor);
// The build's tile contouring: the test hook's, else ProcessTile.
int ProcessTileInBuild(ContourTile& tile, sb_ns::BaseClassStatus* status);

// Test hook: every node becomes a seed, so that a build evaluates the whole
// lattice up front (the reference the adaptive search is checked against).
void SetEvaluateEveryNodeForTesting(bool on);

// Clips a polyline to the envelope; the pieces are appended to out.
void ClipPolyline(const ContourPolyline& line, const R8Envelope& clip, ContourPolylines& out);
// Clips a closed ring to the envelope side by side; fewer than 3 points left
// empties it.
void ClipRing(ContourPolyline& ring, const R8Envelope& clip);

}  // namespace qe_ns
