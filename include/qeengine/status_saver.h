// Save sets: the complete state of one object kept in the temporary folder,
// so that a later request with the same inputs, in this process or another,
// reopens it instead of building it again.
//
// StatusSaver::StatusSaverFunctionality is the base of every savable object.
// Its Register saves (kSave) or loads (kLoad) the object's fields into a byte
// storage at a running offset and moves each non-empty member storage to a
// part file named by the save name and a part name (see
// storage/save_set_parts.h). SaveLoadFile drives a whole save set: the
// whole-state file "<name>.ds00" (the int32 version 10, the register stream,
// the storage file trailer) and the part files beside it.
//
// Files: a save set lives in the private temporary folder; names are single
// file-name components. A save writes the whole-state file under a temporary
// name and renames it into place only after every part is in place (the old
// whole-state file is removed before the first part moves), so a loader
// never pairs a whole-state file with parts of another save and never sees
// half a file. A saved or loaded object holds a shared lock on its
// whole-state file until its next SaveLoadFile or its destruction; a save
// under that name by any other object (or process) is refused while the lock
// is held, as is a load while a save is replacing the set. The library never
// deletes save sets; a later save under the same name replaces them.
//
// Failures are false, never a result code or an exception. A load validates
// everything it reads: a bad save set is refused, never a crash or a huge
// allocation.
//
// Thread safety: Register and SaveLoadFile run on the caller's thread and
// exclude every other use of the object and its storages. Saves under one
// name from several threads or processes are serialised.
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/file_storage2.h"

namespace StatusSaver {

enum Operation : int32_t {
  kSave = 1,
  kLoad = 2,
};

// The save-set version at the start of every whole-state file.
inline constexpr int32_t kSaveSetVersion = 10;

class QE_EXPORT StatusSaverFunctionality {
 public:
  StatusSaverFunctionality() = default;
  // A copy starts without a held whole-state file; assignment keeps the
  // target's own.
  StatusSaverFunctionality(const StatusSaverFunctionality&) noexcept {}
  StatusSaverFunctionality& operator=(const StatusSaverFunctionality&) noexcept { return *this; }
  // Releases a held whole-state file.
  virtual ~StatusSaverFunctionality();

  // Saves or loads the object's fields at offset in file (advancing offset)
  // and its member storages as part files of the save set name, in the
  // folder of file. True when every field was transferred and, on load,
  // matched and validated.
  virtual bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                        Operation op) = 0;

  // Saves or loads the whole object as the save set name of the temporary
  // folder. A held whole-state file is released first. On success the new
  // (or loaded) whole-state file is held. A load fails when the set is
  // missing, incomplete, being replaced or invalid; a save fails when another
  // object holds the set or a step fails (the parts already moved stay bound
  // to their new files, and no whole-state file is left under the name).
  bool SaveLoadFile(const wchar_t* name, Operation op);

  // True while a whole-state file is held.
  bool HoldsStateFile() const { return stateFileLock >= 0; }

 private:
  void ReleaseStateFile();

  // Descriptor of the held whole-state file (with its shared lock), -1 when
  // none is held.
  int stateFileLock = -1;
};

}  // namespace StatusSaver
