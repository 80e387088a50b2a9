// The description of the running Windows installation for the boot
// environment: "<live_os partition=... system_root=... live_os_type="windows"/>"
// in an in-memory XML file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/archive/memory_file.h"
#include "file/file_object.h"

namespace LoaderActivator {

// What the description needs of the machine.
class LiveOsMachine {
public:
    virtual ~LiveOsMachine();
    virtual bool HasLocalComputer() = 0;
    // The Windows folder as the system reports it; false when there is none.
    virtual bool GetWindowsFolder(std::u16string& path) = 0;
    // The folder opened as a directory (owned by the caller), or null.
    virtual i_dir* OpenFolder(const std::u16string& path) = 0;
    // The text identifier of the partition holding the folder; nothing when
    // no partition holds it.
    virtual std::optional<std::u16string> PartitionTextId(i_dir& folder) = 0;
};

// The document in a new memory file, or null (each missing piece logged).
std::unique_ptr<Common::MemoryFile> GetLiveOsFile(LiveOsMachine& machine);

}  // namespace LoaderActivator
