// The two lists of a Windows installation's SYSTEM hive that the recovery
// launcher edits, below the current control set:
//   "Control\Session Manager" "BootExecute"  native programs run at boot,
//                                            each entry "stem argument";
//   "Services\frzman" "UnmovableFiles"       full paths of the files the
//                                            snapshot driver keeps in place.
// Both are multi-string values compared without regard to case.  The key
// given is the hive's root (live or offline: the same calls work on both).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/registry/engine_reg_key.h"
#include "os_inspection/offline_registry.h"

namespace LoaderActivator {

// The text before the first "." of a program's file name (all of it when it
// has none): Windows runs "auto_reactivate.exe" as "auto_reactivate".
std::u16string ProgramStem(const std::u16string& program);
// The BootExecute entry of a program with its argument: stem, one space,
// argument.
std::u16string BootExecuteEntry(const std::u16string& program, const std::u16string& argument);

// Appends the program's entry unless an equal one is there already (then
// nothing is written).  Read and write errors are returned.
Common::Error AddBootExecuteEntry(Fdisk::RegKey& system, const std::u16string& program,
                                  const std::u16string& argument);
// The arguments of every entry that starts with the program's stem and one
// space (any case), with their stored case, in the value's order.  An entry
// that holds the stem only further on is not one of them.
Common::Error ListBootExecuteEntries(Fdisk::RegKey& system, const std::u16string& program,
                                     std::vector<std::u16string>& arguments);
// Removes every entry equal to the program's entry with this argument and
// writes the value back, also when nothing matched.
Common::Error RemoveBootExecuteEntries(Fdisk::RegKey& system, const std::u16string& program,
                                       const std::u16string& argument);

// The "UnmovableFiles" entries; null when the current control set does not
// open, an empty list when the value is missing or unreadable.
std::unique_ptr<qzv::multi_string_list> ReadUnmovableFiles(Fdisk::RegKey& system);
// Writes the list as the multi-string value; false when the control set
// does not open or the write fails.
bool WriteUnmovableFiles(Fdisk::RegKey& system, const qzv::multi_string_list& list);

// The list edits (no error is raised: a failure leaves the hive as it was).
// Adding appends a path that is not listed yet; removing drops every equal
// entry and writes only when one went.
bool AddUnmovablePath(Fdisk::RegKey& system, const std::u16string& path);
bool RemoveUnmovablePath(Fdisk::RegKey& system, const std::u16string& path);

}  // namespace LoaderActivator
