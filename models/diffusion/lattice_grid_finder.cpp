// The neighbour searches of the local fits over the diffusion kernel's
// lattice grid: around barriers by shortest paths over the grid's nodes,
// else the grid's own disc query.
#include <new>

#include "framework/inner_finder_factory.h"
#include "framework/neighbors_shortest_path_int.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"
#include "storage/data_raster_storage.h"

namespace qe_ns {
namespace {

using Field = share_ns::FieldStorageBase;

// The grid's nodes as a point storage with a tree; field 24 names the grid
// record, which is what the path search reports.
std::unique_ptr<CellPoints> GridNodes(const share_ns::DataRasterStorage& grid, const volatile int32_t& cancel) {
  auto points = std::make_unique<CellPoints>();
  const Field::eFieldID ids[] = {Field::kLinkIndex};
  if (!points->Init(1, ids, nullptr)) return nullptr;
  const int64_t n = grid.GetnRecords();
  for (int64_t r = 0; r < n; ++r) {
    if (IsFlagRaised(&cancel)) return nullptr;
    int32_t node[2];
    if (!grid.GetCoordinates(r, node)) return nullptr;
    const int64_t k = points->AddRecord(false);
    if (k < 0 || !points->SetCoordinates(k, node, 0) || !points->SetField(k, Field::kLinkIndex, &r, 0)) return nullptr;
  }
  if (!points->BuildNodes(&cancel)) return nullptr;
  return points;
}

}  // namespace

std::shared_ptr<NeighbourFinderParam> MakeInnerFinder(int type, share_ns::DataRasterStorage* grid,
                                                      CellSegments* barriers, double d, double t, int, int,
                                                      const volatile int32_t& cancel, share_ns::ProgressBar* progress) {
  switch (type) {
    case kShortestPathIntFinder: {
      std::unique_ptr<CellPoints> nodes = GridNodes(*grid, cancel);
      if (nodes == nullptr) return nullptr;
      auto built = std::make_shared<NeighborsShortestPathInt>();
      built->AdoptStorages(std::move(nodes), barriers, grid->GetnRecords());
      built->SetNearestOnly(false);
      if (built->Build_(cancel, progress, t, d) != kSuccess) return nullptr;
      return built;
    }
    case kDataStorageFinder: {
      auto built = std::make_shared<DataStorageNeighborFinder<share_ns::DataRasterStorage, 2>>(false);
      built->SetDataStorage(grid);
      NeighboursSearchParam param;
      param.a = d;
      param.b = d;
      param.angle = 90.0;
      param.minNeighbours = 0;
      param.maxNeighbours = 2147483647;
      param.sectorType = 0;
      param.searchMode = 0;
      param.flags = kNeighbourTaperFlag;
      param.t = t;
      if (built->SetParam(&param) != kSuccess) return nullptr;
      return built;
    }
    default:
      return nullptr;
  }
}

}  // namespace qe_ns
