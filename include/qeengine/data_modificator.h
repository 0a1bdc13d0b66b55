// Data modificators: objects between a data set and a model that supply the
// values (and a few optional extras) the model reads per record, in place
// of a field of the data set.
//
// The host derives its own modificators from qe_ns::DataModificator and
// hands them to the models that take one, or collects them in a
// qe_ns::DataModificatorsManager. Modificators chain through `next` (not
// owned); a consumer looking for a capability takes the first modificator of
// the chain whose type mask has the wanted bit (FindByTypeMask), and finds
// its per-thread status by following the status chain of CreateStatus the
// same number of steps.
//
// The order of the virtual operations is shared with the host. Operations 7
// to 16 belong to the models that call them and to the host's modificators;
// the defaults here are those of the base class. Every read operation is
// const: models call them from several worker threads at once, so they must
// not change shared state (per-thread state goes into the status objects).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/export.h"

namespace qe_ns {

class StreamSaverKeeper;

// The status of one modificator of a chain: owns the status of the next
// modificator and the modificator's own status; one per thread.
class QE_EXPORT DataModificatorStatus : public sb_ns::BaseClassStatus {
 public:
  DataModificatorStatus() = default;
  // Deletes nextStatus, then ownStatus.
  ~DataModificatorStatus() override;

  sb_ns::BaseClassStatus* nextStatus = nullptr;
  sb_ns::BaseClassStatus* ownStatus = nullptr;
};

class QE_EXPORT DataModificator {
 public:
  static constexpr uint32_t kNoLayerKey = 0xFFFFFFFFu;

  DataModificator() = default;
  DataModificator(const DataModificator&) = default;
  DataModificator& operator=(const DataModificator&) = default;

  // The virtual operations, in the order the host's declarations share.
  virtual ~DataModificator();
  virtual void AddState(StreamSaverKeeper* keeper) const = 0;
  virtual uint32_t GetTypeMask() const = 0;
  virtual int64_t GetnRecords() const = 0;
  // A new status chain for one thread (owned by the caller), or null when it
  // cannot be allocated: this modificator's status holds the status of
  // `next` and, when NeedsOwnStatus(), the modificator's own status.
  virtual sb_ns::BaseClassStatus* CreateStatus() const;
  virtual double GetValue(int64_t record) const = 0;
  virtual int GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value, int32_t, int32_t) const = 0;
  virtual int Operation7(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) const = 0;
  virtual int Operation8(int32_t, int32_t, int32_t, int32_t) const = 0;
  virtual int Operation9(sb_ns::BaseClassStatus* status, int32_t, int32_t, int32_t, double& value,
                         int64_t record) const = 0;
  virtual int Operation10(int32_t, int32_t) const = 0;
  virtual double Operation11(int32_t, int32_t) const { return 1.0; }
  virtual int32_t Operation12() const { return 0; }
  virtual void* Operation13() const { return nullptr; }
  virtual void* Operation14() const { return nullptr; }
  virtual double Operation15() const { return std::numeric_limits<double>::quiet_NaN(); }
  virtual double Operation16() const { return std::numeric_limits<double>::quiet_NaN(); }
  virtual bool NeedsOwnStatus() const { return false; }
  virtual sb_ns::BaseClassStatus* CreateOwnStatus() const { return nullptr; }

  // The names under which the models read a modificator as a value source.
  double RecordValue(int64_t record) const { return GetValue(record); }
  int64_t RecordCount() const { return GetnRecords(); }

  // The first modificator of the chain from `first` (following `next`) whose
  // type mask shares a bit with mask; null when none does.
  static const DataModificator* FindByTypeMask(const DataModificator* first, uint32_t mask);

  uint32_t layerKey = kNoLayerKey;
  DataModificator* next = nullptr;
};

// An ordered collection of modificators filed by layer key, which the
// kriging model consults. The manager owns the modificators handed to it
// (AddDataLayer, PushDataModificator) and deletes each exactly once: a copy
// shares ownership with its source, and a modificator handed over twice is
// owned once. Not locked: adding and clearing must not run while a model
// reads.
class QE_EXPORT DataModificatorsManager {
 public:
  DataModificatorsManager();
  DataModificatorsManager(const DataModificatorsManager& other);
  DataModificatorsManager& operator=(const DataModificatorsManager& other);
  virtual ~DataModificatorsManager();

  // Empties every container and gives up ownership of every modificator
  // (each is deleted once its last owner lets go).
  void clear();
  // Files m under its layer key at the next position and takes ownership.
  // False (m stays the caller's) for null.
  bool AddDataLayer(DataModificator* m);
  // Replaces position i by m and takes ownership of m; the map is not
  // changed and the replaced modificator stays owned. False (m stays the
  // caller's) for null or i >= GetnDataModificators().
  bool PushDataModificator(unsigned i, DataModificator* m);
  unsigned GetnDataModificators() const { return static_cast<unsigned>(modificators_.size()); }
  // Position i, or null for i >= GetnDataModificators().
  DataModificator* GetDataModificator(unsigned i) const;
  // The tag "DataModificatorsManager", version 1, the modificator count,
  // then each modificator's state in position order.
  void AddState(StreamSaverKeeper* keeper) const;

  // The positions filed under each layer key, in the order added.
  const std::map<uint32_t, std::vector<uint32_t>>& GetLayers() const { return layers_; }
  size_t GetnOwned() const { return owned_.size(); }

 private:
  void Own(DataModificator* m);

  std::vector<uint32_t> reserved_;
  std::map<uint32_t, std::vector<uint32_t>> layers_;
  std::vector<DataModificator*> modificators_;
  std::vector<std::shared_ptr<DataModificator>> owned_;
};

}  // namespace qe_ns
