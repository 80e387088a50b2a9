// The numbered command interface as the operations reach it.  Code that only
// looks at the engine (the place browser, the describers, the operation
// report) and the engine operations talk to the interface through this
// port, so that a recording fake can stand in for the engine in tests and
// pin exactly which commands and queries are issued, in which order.
#pragma once

#include <cstdint>

class rio_dir;

namespace DaProcessor {

class DaCommandPort {
public:
    virtual ~DaCommandPort() = default;

    virtual uint64_t Command(int32_t code, uint64_t argument) = 0;
    virtual uint64_t Query(int32_t code) = 0;
    // The open flags the interface was initialised with.
    virtual uint32_t OpenFlags() = 0;
    virtual bool IsInitialised() = 0;
    virtual void Initialise(uint32_t openFlags, uint32_t alignment) = 0;
    // The root directory (owned by the caller) of the FAT file system on the
    // partition, reached through the system's own view of the volume or the
    // program's FAT driver; null when it cannot be opened.
    virtual rio_dir* OpenPlaceFileSystem(uint32_t partitionId) = 0;
};

// The port in use: the real command interface unless a test installed one.
DaCommandPort& CurrentDaPort();

// Installs a port for its lifetime (tests).
class ScopedDaPort {
public:
    explicit ScopedDaPort(DaCommandPort& port);
    ~ScopedDaPort();
    ScopedDaPort(const ScopedDaPort&) = delete;
    ScopedDaPort& operator=(const ScopedDaPort&) = delete;

private:
    DaCommandPort* previous_;
};

// Command and query codes the operations use, by the interface's own names.
namespace DaCode {
constexpr int32_t kSelectLocalComputer = 7;     // "computer_local"
constexpr int32_t kOpenLocal = 24;               // "open_local"
constexpr int32_t kFastCheck = 35;               // "fast_check"
constexpr int32_t kNextHolderOfComputer = 39;
constexpr int32_t kComputer = 48;                // "computer": select / current id
constexpr int32_t kComputerOf = 49;              // the computer holding an object
constexpr int32_t kHolderCursor = 60;
constexpr int32_t kDisk = 61;
constexpr int32_t kDiskNumber = 64;
constexpr int32_t kHolder = 73;
constexpr int32_t kId = 74;                      // select by / current 64-bit id
constexpr int32_t kLabel = 75;
constexpr int32_t kLetter = 77;
constexpr int32_t kPop = 87;
constexpr int32_t kPush = 88;
constexpr int32_t kType = 100;
constexpr int32_t kCancelFlag = 150;
constexpr int32_t kComputerKind = 151;
constexpr int32_t kIsArchiveComputer = 6;
constexpr int32_t kArchivePoint = 45;
constexpr int32_t kOriginal = 173;
constexpr int32_t kWalkComputer = 179;
constexpr int32_t kWalkWord = 181;
constexpr int32_t kLetterView = 182;
constexpr int32_t kNumberingScheme = 185;
constexpr int32_t kRestoreMarker = 187;
constexpr int32_t kIsPartition = 292;
constexpr int32_t kNumber = 313;
}  // namespace DaCode

// Open flag: check a partition quickly before reading its label.
constexpr uint32_t kDaOpenFastCheckLabels = 0x400;

}  // namespace DaProcessor
