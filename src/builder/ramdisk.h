// The extra files of a Linux configuration's initial ramdisk: what add-on
// libraries named by the configuration produce in a temporary folder, the
// configuration's ramdisk file entries and its additional files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builder/interfaces.h"

class si_file;

namespace Builder {

// A file an add-on produced: its contents and its path below the folder
// ("/" separators).
struct RamdiskRegistryFile {
    std::shared_ptr<si_file> file;
    std::u16string path;
};

// A file for the ramdisk and its path inside it (UTF-8).
struct RamdiskFile {
    std::shared_ptr<si_file> file;
    std::string path;
};

class RamdiskRegistry {
public:
    // Runs every add-on (found in the folder whose full path is
    // `directoryPath`) against a new temporary folder, appends what they
    // produced, and removes the folder, also after a failure.
    virtual void CollectFiles(const std::u16string& directoryPath, std::vector<RamdiskRegistryFile>& files) = 0;
    virtual ~RamdiskRegistry();
};

// The registry of an "initrd" element's "ramdisk_registry" child; null when
// it names no add-on.
std::shared_ptr<RamdiskRegistry> ReadRamdiskRegistry(const xml_node& initrd);

// Loads the add-on `directoryPath` + `name` + ".dll" and lets it fill the
// folder `folderPath`.
void AppendRamdiskAddon(const std::u16string& name, const std::u16string& directoryPath,
                        const std::u16string& folderPath);

// Appends a configuration's ramdisk files: the add-ons' output, the
// "ramdisk_files" entries, then the additional files.
void CollectRamdiskFiles(i_dir* builderDirectory, Configuration& configuration, std::vector<RamdiskFile>& files);

// Drops every file of the list.
void ReleaseRamdiskFiles(std::vector<RamdiskFile>& files);

// The full path text of a directory ("" when it has none).
std::u16string DirectoryPath(i_dir* directory);

}  // namespace Builder
