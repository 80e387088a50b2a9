// Taking the loader out of the boot path: the saved boot code goes back
// into sector 0 of the first BIOS disk.  The loader's folder, container and
// files stay where they are.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "loader/loader_dir.h"
#include "loader/loader_machine.h"

namespace LoaderActivator {

// Reads the whole file at `entry` of `dir` (size as the iterator reports
// it).  Without an entry, the directory's pending error is returned.  A
// size above `max_size` is refused (0x4000D) before anything is allocated.
Common::Error ReadWholeFile(i_dir& dir, i_dir::iterator* entry, std::vector<uint8_t>& out, uint32_t max_size);
Common::Error ReadLoaderFileByName(i_dir& dir, const char16_t* name, std::vector<uint8_t>& out,
                                   uint32_t max_size);

class LoaderDeactivater {
public:
    virtual ~LoaderDeactivater();
    virtual std::unique_ptr<LoaderDir> OpenLoaderDirectory() = 0;
    virtual Common::Error RestoreMbrCode(const std::vector<uint8_t>& saved) = 0;
};

class LoaderDeactivaterViaMachine : public LoaderDeactivater {
public:
    explicit LoaderDeactivaterViaMachine(LoaderMachine& machine) : machine_(machine) {}
    std::unique_ptr<LoaderDir> OpenLoaderDirectory() override;
    // Writes the saved code onto the disk with BIOS number 0x80.
    Common::Error RestoreMbrCode(const std::vector<uint8_t>& saved) override;

private:
    LoaderMachine& machine_;
};

// Restores the saved MBR code the loader directory chooses ("mbr.dat",
// else "prev_mbr.dat", else "orig_mbr.dat").  Logs its begin and end and
// any error, and returns that error (empty on success), so a caller can
// tell a failed restore from a successful one.  Never throws.
Common::Error Deactivate(LoaderDeactivater& deactivater);
Common::Error DeactivateLoaderOnMachine(LoaderMachine& machine);

}  // namespace LoaderActivator
