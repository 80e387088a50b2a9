// The framework interfaces that operations and the place browser are built
// from.  Each interface has its 32-bit id and its parent; its operations are
// declared in slot order, with the defaults the interface itself supplies.
// The ids and the parent chains are what other components ask for through
// `QueryInterface`, so they must never change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "processor/commit.h"
#include "processor/iface_container.h"
#include "processor/object.h"
#include "processor/string.h"

namespace Processor {

class Compare : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA4F68610;
    using Bases = InterfaceBases<Interface>;
    // 1 when `other` denotes the same thing; 0 otherwise.
    virtual int32_t CompareTo(Interface* other) = 0;
};

class CompareTree : public Compare {
public:
    static constexpr uint32_t kInterfaceId = 0xA4F0DA10;
    using Bases = InterfaceBases<Compare>;
    virtual bool IsEqual(Interface* other) { return CompareTo(other) == 1; }
};

class BrowserItem : public CompareTree {
public:
    static constexpr uint32_t kInterfaceId = 0x9E7B2E10;
    using Bases = InterfaceBases<CompareTree>;
    virtual AutoRef<BrowserItem> Clone() = 0;
};

class Browser : public IfaceContainer {
public:
    static constexpr uint32_t kInterfaceId = 0xA3580210;
    using Bases = InterfaceBases<IfaceContainer>;
    AutoRef<Interface> GetItem(uint32_t) override { return AutoRef<Interface>(); }

    // Walks a browser's items; its plain current item is defined by the
    // interface itself from the typed one.
    class Iterator : public InterfaceIterator {
    public:
        AutoRef<Interface> Current() override { return AutoRef<Interface>(CurrentItem()); }
        virtual AutoRef<BrowserItem> CurrentItem() = 0;
    };
};

// A unit of work the caller prepares, runs and finishes.
class Operation : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xAD093610;
    using Bases = InterfaceBases<Interface>;

    // Slot 0: `parent` is the caller's commit (or another framework object),
    // may be null.
    virtual bool Prepare(Interface* parent) = 0;
    // Slot 1: 0 success, 1 failure, 2 cancelled (engine operations also 4,
    // a reboot is required).
    virtual int32_t Run(Interface* argument) = 0;
    virtual void Finish() = 0;
    virtual void Cancel() = 0;
    virtual bool IsCancelled() { return false; }
    // Slot 5: no meaning is attached to it; it answers true.
    virtual bool IsAvailable() { return true; }
    // Slot 6: by default the same as `GetTitle`.
    virtual int32_t GetAlternateTitle(String& text) { return text.length(); }
    // Slot 7: appends the title and answers the text's length.
    virtual int32_t GetTitle(String& text) { return text.length(); }
    virtual int32_t GetWeight() { return 1000; }
    // Slot 9: whether a reboot the operation asks for may happen at once.
    virtual bool RestartsNow() { return true; }
};

// Answers the operation report's counts (replaced by the engine operation).
class BatchDummyInterface : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xB6FB9A10;
    using Bases = InterfaceBases<Interface>;
    virtual void SetExtraCount(uint32_t) {}
    virtual uint32_t GetOperationCount() { return 0; }
};

}  // namespace Processor

namespace DaProcessor {

// An operation that works on one computer of the partition engine.
class Operation : public Processor::Operation {
public:
    static constexpr uint32_t kInterfaceId = 0xAD093464;
    using Bases = Processor::InterfaceBases<Processor::Operation>;

    virtual bool PrepareEngine() { return false; }
    virtual bool HandlesLockErrors() { return true; }
    // The open flags with which the command interface is initialised when
    // nobody has.
    virtual uint32_t GetOpenFlags() { return 0; }
    virtual void SetComputerId(uint32_t, uint32_t) {}
    virtual bool CaptureBatch() = 0;
    virtual bool ReplayBatch() = 0;
    // Slot 6: no meaning is attached to it; it answers false.
    virtual bool IsEngineQueryTrue() { return false; }
    virtual bool Apply(Processor::Commit*) { return false; }
    virtual void CancelEngine() {}
    virtual void OnFinish() {}
};

// The engine work of an operation as a text state script.
class DaNativeBatch : public Processor::Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x941B0064;
    using Bases = Processor::InterfaceBases<Processor::Interface>;
    virtual bool CaptureScript() = 0;
    virtual void SetScript(const std::string& script) = 0;
    virtual bool GetScript(std::string& script) = 0;
};

}  // namespace DaProcessor

namespace Progress {

// What a data update hands over: an object that writes its data as bytes
// when asked.
class DataWriter {
public:
    virtual ~DataWriter() = default;
    // Writes the data into `block`, which it is handed empty; writing
    // nothing means there is nothing to report.
    virtual void WriteData(std::vector<uint8_t>& block) = 0;
};

// Receives a loader's or an operation's progress.
class ProgressCallback : public Processor::Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x1873A636;
    using Bases = Processor::InterfaceBases<Processor::Interface>;
    // Asks `writer` (null: nothing to report) for its data.
    virtual void UpdateData(DataWriter* writer) = 0;
    virtual int32_t UpdateProgress(int32_t percent, const Processor::String& text) = 0;
};

}  // namespace Progress

namespace Parvell {

class LoaderMessageSink;

// The hidden-partition operation: prepares, activates or deactivates the
// boot-time recovery launcher and configures the hidden backup partition.
// Slots 10 to 31 follow those of `Processor::Operation`.
class ActivateKVTOperation : public Processor::Operation {
public:
    static constexpr uint32_t kInterfaceId = 0xA9608D74;
    using Bases = Processor::InterfaceBases<Processor::Operation>;

    virtual void SetMode(int32_t mode) = 0;
    virtual int32_t GetMode() = 0;
    virtual void SetSilent(bool silent) = 0;
    // The sink is not owned; null sends the loader's errors to the log.
    virtual void SetMessageSink(LoaderMessageSink* sink) = 0;
    virtual void SetWorkingDir(const Processor::String& folder) = 0;
    virtual Processor::String GetWorkingDir() = 0;
    virtual void SetComponentId(const Processor::String& id) = 0;
    virtual Processor::String GetComponentId() = 0;
    virtual void SetComponentIdCoded(const Processor::String& coded) = 0;
    virtual Processor::String GetComponentIdCoded() = 0;
    virtual void SetVaultText1(const Processor::String& text) = 0;
    virtual Processor::String GetVaultText1() = 0;
    virtual bool SetVaultText1Coded(const Processor::String& coded) = 0;
    virtual Processor::String GetVaultText1Coded() = 0;
    virtual void SetVaultText2(const Processor::String& text) = 0;
    virtual Processor::String GetVaultText2() = 0;
    virtual bool SetVaultText2Coded(const Processor::String& coded) = 0;
    virtual Processor::String GetVaultText2Coded() = 0;
    virtual void SetPackageText(const Processor::String& text) = 0;
    virtual Processor::String GetPackageText() = 0;
    virtual bool SetPackageTextCoded(const Processor::String& coded) = 0;
    virtual Processor::String GetPackageTextCoded() = 0;
};

// The well-known id of the component whose file lies on the hidden
// partition.
extern const char16_t kVaultComponentId[];

// A new hidden-partition operation with every parameter at its initial
// value.
Processor::AutoRef<ActivateKVTOperation> CreateActivateKVTOperation();

}  // namespace Parvell
