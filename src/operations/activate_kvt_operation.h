// The hidden-partition operation: keeps its parameters, chooses its step
// from the mode word, writes a start and an outcome line to the log and
// hands the disk, file and registry work to the recovery launcher's loader
// functions (operations/loader_functions.h).
#pragma once

#include <cstdint>

#include "operations/loader_functions.h"
#include "operations/operation_impl.h"
#include "operations/operation_interfaces.h"
#include "processor/registry_interface.h"

namespace Parvell {

// Bits of the mode word the operation reads itself (the loader functions
// receive the whole word and read more of it).
enum KvtModeBit : uint32_t {
    kKvtModeDeactivate = 0x80000000,   // the word is negative
    kKvtModeConfigureVault = 0x20,     // write the component file, no loader package
    kKvtModeAskToAddToBootLoader = 0x10,
    kKvtModePrepareVaultTitle = 0x08,
    kKvtModeNoExpectedId = 0x04,
    kKvtModeActivate = 0x01,           // clear: prepare
};

// Built on the engine operation base: it answers, in this order, its own
// interface (with the framework operation behind it), then the base's
// script batch, engine operation and report counts.  Its own run replaces
// the base's preparation and commit: the loader functions do the disk work.
class ActivateKVTOperationImpl : public ActivateKVTOperation, public Operations::OperationImpl {
public:
    static constexpr int32_t kWeight = 50;

    // Its batch over the command interface.
    ActivateKVTOperationImpl();
    // Its batch over another engine side (tests).
    explicit ActivateKVTOperationImpl(Operations::DaScriptEngine& engine) : OperationImpl(engine) {}

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

    // Processor::Operation, alike on this interface's face and on the one
    // behind the engine operation.
    bool Prepare(Processor::Interface* parent) override;
    int32_t Run(Processor::Interface* progress) override;
    void Finish() override {}
    void Cancel() override { OperationImpl::Cancel(); }
    bool IsCancelled() override { return OperationImpl::IsCancelled(); }
    bool IsAvailable() override { return true; }
    int32_t GetAlternateTitle(Processor::String& text) override { return text.length(); }
    int32_t GetTitle(Processor::String& text) override;
    int32_t GetWeight() override { return kWeight; }
    bool RestartsNow() override { return true; }

    // The one operation this class adds to the base's own; it answers true
    // and nothing in the program asks it.
    virtual bool IsLoaderOperation() { return true; }

    void SetMode(int32_t mode) override { mode_ = mode; }
    int32_t GetMode() override { return mode_; }
    void SetSilent(bool silent) override { silent_ = silent; }
    void SetMessageSink(LoaderMessageSink* sink) override { sink_ = sink; }
    void SetWorkingDir(const Processor::String& folder) override { workingDir_ = folder; }
    Processor::String GetWorkingDir() override;
    void SetComponentId(const Processor::String& id) override { componentId_ = id; }
    Processor::String GetComponentId() override { return componentId_; }
    void SetComponentIdCoded(const Processor::String& coded) override;
    Processor::String GetComponentIdCoded() override;
    void SetVaultText1(const Processor::String& text) override { vaultText1_ = text; }
    Processor::String GetVaultText1() override { return vaultText1_; }
    bool SetVaultText1Coded(const Processor::String& coded) override { return Decode(vaultText1_, coded); }
    Processor::String GetVaultText1Coded() override { return Encode(vaultText1_); }
    void SetVaultText2(const Processor::String& text) override { vaultText2_ = text; }
    Processor::String GetVaultText2() override { return vaultText2_; }
    bool SetVaultText2Coded(const Processor::String& coded) override { return Decode(vaultText2_, coded); }
    Processor::String GetVaultText2Coded() override { return Encode(vaultText2_); }
    void SetPackageText(const Processor::String& text) override { packageText_ = text; }
    Processor::String GetPackageText() override { return packageText_; }
    bool SetPackageTextCoded(const Processor::String& coded) override { return Decode(packageText_, coded); }
    Processor::String GetPackageTextCoded() override { return Encode(packageText_); }

    // Where `GetWorkingDir` finds the registry's root keys (tests).
    using RootKeyOpener = Processor::AutoRef<Processor::RegKey> (*)(uint32_t root);
    static RootKeyOpener SetRootKeyOpenerForTesting(RootKeyOpener opener);

private:
    static bool Decode(Processor::String& field, const Processor::String& coded);
    static Processor::String Encode(const Processor::String& field);
    void WriteLine(int32_t level, uint16_t kind, uint32_t message);

    int32_t mode_ = 0;
    LoaderMessageSink* sink_ = nullptr;   // not owned
    Processor::String workingDir_;
    Processor::String componentId_;
    Processor::String vaultText1_;
    Processor::String vaultText2_;
    Processor::String packageText_;
    bool silent_ = false;
};

}  // namespace Parvell
