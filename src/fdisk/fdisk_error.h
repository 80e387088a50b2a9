// Errors and log lines of the partition engine.
//
// Every engine error is a Common::Error whose text is a message of the
// catalog.  The kinds below carry no data of their own; catch sites choose
// by the type that was thrown.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Fdisk {

// Error codes: 0x10GGNN, group GG.
enum ErrorCode : uint32_t {
    kErrNotImplemented = 0x100401,
    kErrReadOnly = 0x100402,
    kErrOffline = 0x100403,
    kErrInvalidParameter = 0x100404,
    kErrOutOfMemory = 0x100405,
    kErrVarReadOnly = 0x100801,
    kErrVarTypeCast = 0x100802,
    kErrVarAbsent = 0x100803,
    kErrSystemInfo = 0x100C0A,
    kErrRestartRequired = 0x100C0E,
    kErrNoStage = 0x101C02,
    kErrNoVariable = 0x101C03,
    kErrNoComputer = 0x101C05,
    kErrNoDisk = 0x101C06,
    kErrNoPartition = 0x101C09,
    kErrNoDriver = 0x101C0A,
    kErrNoLayer = 0x101C0B,
    kErrNoVolume = 0x101C10,
    kErrNoPlex = 0x101C11,
    kErrInvalidIo = 0x102001,
    kErrSimulated = 0x102801,
    kErrMbrCorrupt = 0x108401,
    kErrMbrNotFound = 0x108402,
    kErrMbrTableRead = 0x108403,
    kErrMbrTooSmall = 0x108404,
    kErrMbrCrossing = 0x108405,
    kErrMbrNotAligned = 0x108406,
    kErrMbrRead = 0x108407,
    kErrMbrPartitionNotFound = 0x108408,
    kErrMbrSlotsFull = 0x10840A,
    kErrMbrUnsupported = 0x10840B,
    kErrMbrCannotHide = 0x10840C,
    kErrMbrWrite = 0x10840D,
    kErrMbrTableWrite = 0x10840E,
    kErrMbrIdentify = 0x108409,
    kErrMbrNoSpace = 0x10840F,
    kErrGptRegion = 0x108001,
    kErrGptNoHeader = 0x108801,
    kErrGptOverrun = 0x108802,
    kErrGptInUse = 0x108803,
    kErrDmRangeOverflow = 0x102C01,
    kErrDmSubDiskFailed = 0x102C02,
    kErrDmNoHealthyPlex = 0x102C03,
    kErrDmRedundancyLost = 0x102C04,
    kErrDmInvalidPlexId = 0x102C05,
    kErrDmPlexFailed = 0x102C06,
    kErrLdmUnsupportedIo = 0x109001,
    kErrLdmCorrupt = 0x109002,
    kErrLdmIo = 0x109003,
    kErrLdmNotImplemented = 0x109004,
    kErrLdmVersion = 0x109005,
    kErrLdmIndex = 0x109006,
    kErrLdmNoDiskRecord = 0x109007,
    kErrLdmParameter = 0x109009,
    kErrLdmStalledDisk = 0x10900A,
    kErrLdmNoSpace = 0x10900B,
    kErrLdmNoDisk = 0x10900C,
    kErrLdmMissingDisk = 0x10900D,
    kErrLdmVolumeParameter = 0x10900E,
    kErrLdmNoFreeSpace = 0x10900F,
    kErrLdmUnhealthy = 0x109010,
    kErrLdmForcedWay = 0x109012,
    kErrLdmMultipleGroups = 0x109016,
    kErrLdmAutoRequest = 0x109017,
    kErrLdmNoGroup = 0x109018,
    kErrLdmNoDatabaseSpace = 0x10901B,
    kErrLdmNoMsrSpace = 0x10901C,
    kErrLdmDiskNotEmpty = 0x10901D,
    kErrLdmNoVdsInterface = 0x10907F,
    kErrLdmVdsNotInitialized = 0x109080,
    kErrLdmVdsRefresh = 0x109082,
    kErrLdmVdsRebind = 0x109083,
    kErrLdmDiskType = 0x1090D4,
};

// The catalog text of an engine code; null for a code without one (or
// while no catalog is loaded).
const char16_t* CodeText(uint32_t code);

class Error : public Common::Error {
public:
    Error(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* text)
        : Common::Error(site1, site2, code, text) {}
    // The catalog text of the code.
    Error(uint32_t site1, uint32_t site2, uint32_t code)
        : Common::Error(site1, site2, code, CodeText(code)) {}
    // Takes over an existing error value (shares its record).
    explicit Error(const Common::Error& other) : Common::Error(other) {}
};

namespace NamedVars {
class Error : public Fdisk::Error { public: using Fdisk::Error::Error; };
}
namespace DM {
class Error : public Fdisk::Error { public: using Fdisk::Error::Error; };
}
namespace Mbr {
class Error : public Fdisk::Error { public: using Fdisk::Error::Error; };
}
namespace Gpt {
class Error : public Fdisk::Error { public: using Fdisk::Error::Error; };
}
namespace Ldm {
class Error : public Fdisk::Error { public: using Fdisk::Error::Error; };
}

// An error with `cause` attached (an empty cause attaches nothing).
template <class Kind>
Kind WithCause(Kind error, const Common::Error& cause) {
    if (!cause.IsEmpty()) error.AddCause(cause);
    return error;
}

// ---- log ------------------------------------------------------------------

// Where the engine's log lines go: (level, word 1, word 2, narrow text).
// The default sink is the program's narrow log entry (Common::LogTextA);
// tests and tools may point it elsewhere.
using LogSinkFunction = void (*)(int level, uint32_t word1, uint32_t word2, const char* text);
void SetLogSink(LogSinkFunction sink);
LogSinkFunction GetLogSink();

// Hands one formatted line to the sink with level 1 and the words given.
void LogSink(uint32_t word1, uint32_t word2, const char* text);

// The engine log (words 16, 0) and the GPT driver's log (words 32, 0):
// printf-style, cut at 1023 characters.
void Log(const char* format, ...)
#if defined(__GNUC__) && !defined(_WIN32)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void GptLog(const char* format, ...)
#if defined(__GNUC__) && !defined(_WIN32)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Hands an error's text to the log with level 1.
void LogError(const Common::Error& error);

}  // namespace Fdisk
