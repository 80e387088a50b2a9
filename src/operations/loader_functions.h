// The recovery launcher's loader functions as the hidden-partition operation
// reaches them.  The loader library builds on operations (it finds the
// hidden partition through the place browser and runs this operation), so
// operations cannot call into it directly: the loader installs its
// functions here once at start-up, and the operation calls whatever is
// installed.  With nothing installed every loader call fails (and says so
// in the log), so a program without the loader can never report success.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "processor/string.h"

namespace Progress {
class ProgressCallback;
}

namespace Parvell {

// What the loader hands to an operation's caller when it fails: two words,
// four texts, the event kind and named values.
struct LoaderEvent {
    static constexpr uint32_t kLoaderErrorKind = 0x80000011;
    uint32_t first = 0;
    uint32_t second = 0;
    Processor::String texts[4];
    uint32_t kind = kLoaderErrorKind;
    std::map<std::string, Processor::String> values;
};

// Where the loader's failures go when the operation's caller gave a sink.
class LoaderMessageSink {
public:
    virtual ~LoaderMessageSink() = default;
    virtual void Deliver(const LoaderEvent& event) = 0;
};

// The loader's side.  `mode` is the operation's whole mode word; the
// progress callback and the sink may be null.
class LoaderFunctions {
public:
    virtual ~LoaderFunctions() = default;

    virtual bool DeactivateRecoveryLoader(int32_t mode, Progress::ProgressCallback* progress,
                                          LoaderMessageSink* sink) = 0;
    // The component id and the two vault texts arrive coded (the
    // framework's scrambling codec), the expected id plain.
    virtual bool WriteVaultComponentFile(int32_t mode, Progress::ProgressCallback* progress, LoaderMessageSink* sink,
                                         const Processor::String& expectedId, const Processor::String& componentIdCoded,
                                         const Processor::String& vaultText1Coded,
                                         const Processor::String& vaultText2Coded) = 0;
    virtual bool WriteLoaderPackage(int32_t mode, Progress::ProgressCallback* progress, LoaderMessageSink* sink,
                                    const Processor::String& workingDir, const Processor::String& packageText) = 0;
    // Writes the text to the log at `level` with code word 100 and the
    // message code.
    virtual void LogLoaderMessage(int32_t level, uint16_t messageCode, const Processor::String& text);
};

// Code word of every loader and operation message in the log.
constexpr uint16_t kLoaderLogCategory = 100;

// Installs the loader's functions (not owned; they must outlive every
// operation run); null uninstalls them.  Answers what was installed before.
LoaderFunctions* InstallLoaderFunctions(LoaderFunctions* functions);
// The installed functions, or the stand-in that fails every call.
LoaderFunctions& CurrentLoaderFunctions();

// `LogLoaderMessage` of the installed functions.
void LogLoaderMessage(int32_t level, uint16_t messageCode, const Processor::String& text);

}  // namespace Parvell
