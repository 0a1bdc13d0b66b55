/*
 * Builds and frees the status objects that mirror a chain of modificators, and keeps the
 * modificators themselves at numbered positions. The manager holds plain pointers in modificators_
 * for lookup by position, the positions grouped by layer key in layers_, and the owners in owned_,
 * so adding a layer has to update all three. Data sets are only pointed to and are not deleted
 * here.
 */
#include "qeengine/data_modificator.h"

#include <new>

#include "qeengine/stream_saver_keeper.h"

namespace qe_ns {

DataModificatorStatus::~DataModificatorStatus() {
  delete nextStatus;
  delete ownStatus;
}

DataModificator::~DataModificator() = default;
ModificatorTrendDescription::~ModificatorTrendDescription() = default;
ModificatorTransformationDescription::~ModificatorTransformationDescription() = default;

// Recurses along next, so the statuses form a chain parallel to the modificators. The result is
// complete or null: when a later allocation fails, deleting the partial status also frees what was
// already linked to it.
sb_ns::BaseClassStatus* DataModificator::CreateStatus() const {
  auto* status = new (std::nothrow) DataModificatorStatus();
  if (status == nullptr) return nullptr;
  if (next != nullptr) {
    status->nextStatus = next->CreateStatus();
    if (status->nextStatus == nullptr) {
      delete status;
      return nullptr;
    }
  }
  if (NeedsOwnStatus()) {
    status->ownStatus = CreateOwnStatus();
    if (status->ownStatus == nullptr) {
      delete status;
      return nullptr;
    }
  }
  return status;
}

// One common bit is enough: mask 6 finds the first modificator whose type mask has bit 2 or 4, and
// mask 0 finds none.
const DataModificator* DataModificator::FindByTypeMask(const DataModificator* first, uint32_t mask) {
  for (const DataModificator* m = first; m != nullptr; m = m->next)
    if ((m->GetTypeMask() & mask) != 0) return m;
  return nullptr;
}

DataModificatorsManager::DataModificatorsManager() = default;
DataModificatorsManager::DataModificatorsManager(const DataModificatorsManager& other) = default;

DataModificatorsManager& DataModificatorsManager::operator=(const DataModificatorsManager& other) {
  if (this != &other) {
    // The copy is made before anything changes, so a throwing copy leaves this manager as it was;
    // the old contents go away with the local copy.
    DataModificatorsManager copy(other);
    std::swap(dataSets_, copy.dataSets_);
    std::swap(layers_, copy.layers_);
    std::swap(modificators_, copy.modificators_);
    std::swap(owned_, copy.owned_);
  }
  return *this;
}

DataModificatorsManager::~DataModificatorsManager() { clear(); }

void DataModificatorsManager::clear() {
  dataSets_.clear();
  layers_.clear();
  modificators_.clear();
  owned_.clear();
}

void DataModificatorsManager::Own(DataModificator* m) {
  for (const auto& owned : owned_)
    if (owned.get() == m) return;  // handed over again: still one owner
  owned_.emplace_back(m);
}

bool DataModificatorsManager::AddDataLayer(DataModificator* m) {
  if (m == nullptr) return false;
  const uint32_t position = static_cast<uint32_t>(modificators_.size());
  // Room is reserved first so that modificators_.push_back cannot fail after the position has been
  // entered in layers_.
  modificators_.reserve(modificators_.size() + 1);
  owned_.reserve(owned_.size() + 1);
  layers_[m->layerKey].push_back(position);
  modificators_.push_back(m);
  Own(m);
  return true;
}

bool DataModificatorsManager::PushDataModificator(unsigned i, DataModificator* m) {
  if (m == nullptr || i >= modificators_.size()) return false;
  owned_.reserve(owned_.size() + 1);
  // The replaced modificator stays in owned_ and is not deleted here.
  modificators_[i] = m;
  Own(m);
  return true;
}

unsigned DataModificatorsManager::AddDataSet(DataStorage2D* dataSet) {
  if (dataSet == nullptr) return 0xFFFFFFFFu;
  dataSets_.push_back(dataSet);
  return static_cast<unsigned>(dataSets_.size() - 1);
}

DataStorage2D* DataModificatorsManager::GetDataSet(unsigned i) const {
  return i < dataSets_.size() ? dataSets_[i] : nullptr;
}

DataModificator* DataModificatorsManager::GetDataModificator(unsigned i) const {
  return i < modificators_.size() ? modificators_[i] : nullptr;
}

void DataModificatorsManager::AddState(StreamSaverKeeper* keeper) const {
  keeper->AddTag("DataModificatorsManager");
  keeper->AddInt32(1);
  keeper->AddInt32(static_cast<uint32_t>(modificators_.size()));
  for (const DataModificator* m : modificators_) m->AddState(keeper);
}

}  // namespace qe_ns
