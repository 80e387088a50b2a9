// Entry numbers of the message catalog texts that code names.
#pragma once

#include <cstdint>

namespace Common {

enum CatalogEntry : uint32_t {
    kMsgKeepvaultName = 37,            // "Corvane Keepvault"
    kMsgBrandName = 201,               // "Corvane"
    kMsgCannotLoadLibrary = 400,       // "Cannot load the dynamic library."
    kMsgAgentProfileFolder = 639,      // "\Corvane Agent User"
    kMsgEmptyToken = 1094,
    kMsgEmptyTokenList = 1095,
    kMsgOperationNotSupported = 2047,  // "The operation is not supported."
    kMsgProductName = 2751,            // "Stowline"
    kMsgMonitorProcess = 2754,         // "StowlineMonitor.exe"
    kMsgProductFolder = 2756,          // "Stowline"
    kMsgConnectionStringsKey = 2893,   // "Software\Corvane\DVQ\ConnectionStrings"
    kMsgBrandRegistryKey = 2898,       // "Software\Corvane"

    // File library texts.
    kMsgFileReadFailed = 1984,         // "Error occurred while reading the file."
    kMsgFileEndReached = 1985,         // "The end of the file has been reached."
    kMsgFileWriteFailed = 1986,
    kMsgFileDiskFull = 1987,
    kMsgFileSeekFailed = 1988,
    kMsgFileNoMemory = 1989,
    kMsgFileOpenFailed = 1990,
    kMsgFileDeleteFailed = 1991,
    kMsgFileRenameFailed = 1992,
    kMsgFileCreateFailed = 1993,
    kMsgFileDriveNotReady = 1994,
    kMsgFileReadOnly = 1995,
    kMsgFileCorrupted = 1996,
    kMsgFileCancelled = 1997,
    kMsgFileDeviceBusy = 1998,
    kMsgFileNotFound = 1999,
    kMsgFileAlreadyExists = 2000,
    kMsgFileAccessDenied = 2001,
    kMsgFileNetworkDisconnected = 2002,
    kMsgFileLockFailed = 2003,
    kMsgFileBackupFailed = 2004,
    kMsgFileRestoreFailed = 2005,
    kMsgFileDecipherFailed = 2006,

    kMsgUnknownStatus = 2213,          // "Unknown status."

    // Texts of category-4 codes that carry none of their own.
    kMsgEndOfFileEncountered = 2729,   // "End of file has been encountered."
};

struct NtStatusEntry {
    uint32_t status;
    uint32_t entry;
};

// NT statuses with texts of their own.
extern const NtStatusEntry kNtStatusTexts[21];

struct FileErrorEntry {
    uint32_t code;
    uint32_t entry;
};

// The texts that category-4 codes without a text of their own are shown with.
extern const FileErrorEntry kFileErrorTexts[25];

}  // namespace Common
