// The loader's functions as the hidden-partition operation calls them
// (operations/loader_functions.h): the recovery launcher's deactivation,
// the component record and the launcher's package over the program's
// engine.
#pragma once

#include "operations/loader_functions.h"

namespace LoaderActivator {

class EngineLoaderFunctions : public Parvell::LoaderFunctions {
public:
    bool DeactivateRecoveryLoader(int32_t mode, Progress::ProgressCallback* progress,
                                  Parvell::LoaderMessageSink* sink) override;
    bool WriteVaultComponentFile(int32_t mode, Progress::ProgressCallback* progress, Parvell::LoaderMessageSink* sink,
                                 const Processor::String& expectedId, const Processor::String& componentIdCoded,
                                 const Processor::String& vaultText1Coded,
                                 const Processor::String& vaultText2Coded) override;
    bool WriteLoaderPackage(int32_t mode, Progress::ProgressCallback* progress, Parvell::LoaderMessageSink* sink,
                            const Processor::String& workingDir, const Processor::String& packageText) override;
};

// Installs the engine's loader functions into the operations once; later
// calls keep what is installed.
void InstallEngineLoaderFunctions();

// The loader's failure as the operation's caller receives it: the message
// number and its text, event kind 0x80000011.
Parvell::LoaderEvent LoaderErrorEvent(uint32_t number, const std::u16string& text);

}  // namespace LoaderActivator
