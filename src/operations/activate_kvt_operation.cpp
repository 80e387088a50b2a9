/*
 * Carries out one loader step per run and reports it as a number: 0 for done, 1 for failed, 2 for
 * cancelled. Callers set the parameters first, plain or coded; Run then reads the mode word, picks
 * the log lines and either deactivates the loader or writes the component file and the loader
 * package. Run fetches the id and both vault texts through the coded getters, while the package
 * text goes out plain.
 */
#include "operations/activate_kvt_operation.h"

#include "common/message_catalog.h"
#include "operations/da_script_engine.h"
#include "processor/converter.h"
#include "processor/log.h"
#include "processor/variant.h"

namespace Parvell {

// The one id that the coded accessors pass through unchanged, so Run can compare it directly with
// what GetComponentIdCoded returns.
const char16_t kVaultComponentId[] = u"7E2F0537_E793_4461_B7B6_73A47574E9C1";

namespace {

constexpr int32_t kLevelProgress = 2;
constexpr int32_t kLevelFailure = 4;

// Code words of the operation's own lines.
constexpr uint16_t kStartLine = 124;
constexpr uint16_t kSuccessLine = 125;
constexpr uint16_t kFailureLine = 126;

constexpr uint32_t kLocalMachineRoot = 1;

// Catalog texts of titles and lines.
enum KvtMessage : uint32_t {
    kTitleChangePassword = 3550,
    kTitlePrepareVault = 3567,
    kTitleActivate = 3540,
    kConfiguringVault = 774,
    kVaultConfigured = 775,
    kVaultConfigureFailed = 1062,
    kDeactivating = 838,
    kDeactivated = 839,
    kDeactivateFailed = 90,
    kActivatedAddToBootLoader = 703,
    kActivating = 701,
    kActivated = 702,
    kActivateFailed = 700,
    kPreparing = 1011,
    kPrepared = 1012,
    kPrepareFailed = 1010,
};

// The lines of one kind of run, chosen by the first matching mode bit.
struct RunLines {
    uint32_t start;
    uint32_t success;
    uint32_t failure;
};

// The vault bit is tested first, so 0x21 gets 774, 775 and 1062 despite its activate bit. The boot
// loader bit changes just the success line: 0x11 gives 701, 703, 700 and 0x10 gives 1011, 703,
// 1010.
RunLines LinesFor(int32_t mode) {
    const uint32_t bits = uint32_t(mode);
    if (bits & kKvtModeConfigureVault) return {kConfiguringVault, kVaultConfigured, kVaultConfigureFailed};
    if (mode < 0) return {kDeactivating, kDeactivated, kDeactivateFailed};
    RunLines lines = (bits & kKvtModeActivate) ? RunLines{kActivating, kActivated, kActivateFailed}
                                               : RunLines{kPreparing, kPrepared, kPrepareFailed};
    if (bits & kKvtModeAskToAddToBootLoader) lines.success = kActivatedAddToBootLoader;
    return lines;
}

ActivateKVTOperationImpl::RootKeyOpener g_rootKeyOpener = &Processor::OpenRootRegKey;

const char16_t* kWorkingDirValue = u"WorkingDir";

}  // namespace

// Returns the opener it replaces so that a test can put it back. Null selects the default again,
// which keeps the pointer non-null for GetWorkingDir, where it is called unchecked.
ActivateKVTOperationImpl::RootKeyOpener ActivateKVTOperationImpl::SetRootKeyOpenerForTesting(RootKeyOpener opener) {
    RootKeyOpener previous = g_rootKeyOpener;
    g_rootKeyOpener = opener ? opener : &Processor::OpenRootRegKey;
    return previous;
}

ActivateKVTOperationImpl::ActivateKVTOperationImpl() : OperationImpl(Operations::CommandInterfaceScriptEngine()) {}

void ActivateKVTOperationImpl::QueryInterface(Processor::InterfaceEntry& out, uint32_t id) {
    // Its own interface first (with `Processor::Operation` behind it), then
    // the faces of the engine operation base.
    if (Processor::AnswerInterface<ActivateKVTOperation>(this, id, out)) return;
    OperationImpl::QueryInterface(out, id);
}

Processor::MetaClass* ActivateKVTOperationImpl::GetMetaClass() {
    return Processor::InterfaceMetaClass<ActivateKVTOperation>::Instance();
}

bool ActivateKVTOperationImpl::Prepare(Processor::Interface*) {
    // Only the engine: the loader functions do their own disk work.
    return PrepareEngine();
}

int32_t ActivateKVTOperationImpl::GetTitle(Processor::String& text) {
    const uint32_t bits = uint32_t(mode_);
    uint32_t title = kTitleActivate;   // deactivation has no title of its own
    // The vault bit outranks the title bit: 0x28 gives 3550, 0x08 alone 3567 and 0x01 gives 3540.
    if (bits & kKvtModeConfigureVault) {
        title = kTitleChangePassword;
    } else if (bits & kKvtModePrepareVaultTitle) {
        title = kTitlePrepareVault;
    }
    text = Processor::String(Common::MessageText(title));
    return text.length();
}

void ActivateKVTOperationImpl::WriteLine(int32_t level, uint16_t kind, uint32_t message) {
    if (silent_) return;
    Processor::LogFormatted(level, kLoaderLogCategory, kind, Processor::String(Common::MessageText(message)), nullptr,
                            0);
}

int32_t ActivateKVTOperationImpl::Run(Processor::Interface* argument) {
    Processor::AutoRef<Progress::ProgressCallback> progress =
        Processor::QueryInterfaceAs<Progress::ProgressCallback>(argument);
    const Processor::String expectedId(uint32_t(mode_) & kKvtModeNoExpectedId ? u"" : kVaultComponentId);
    const RunLines lines = LinesFor(mode_);
    LoaderFunctions& loader = CurrentLoaderFunctions();

    WriteLine(kLevelProgress, kStartLine, lines.start);
    bool ok = false;
    if (mode_ < 0) {
        ok = loader.DeactivateRecoveryLoader(mode_, progress.Get(), sink_);
    } else {
        const Processor::String id = GetComponentIdCoded();
        const bool differs = id != expectedId;
        // With mode 0x01 and an unchanged id the file is left alone and the package step decides
        // the result. If the id differs and this write fails, ok stays false, the package is
        // skipped and the run returns 1.
        if (differs) {
            ok = loader.WriteVaultComponentFile(mode_, progress.Get(), sink_, expectedId, id, GetVaultText1Coded(),
                                                GetVaultText2Coded());
        }
        // With the vault bit and an unchanged id nothing is written, and the
        // run fails.
        if ((!differs || ok) && !(uint32_t(mode_) & kKvtModeConfigureVault)) {
            ok = loader.WriteLoaderPackage(mode_, progress.Get(), sink_, GetWorkingDir(), GetPackageText());
        }
    }
    // Asked after the work, so a cancel outweighs both results: even a finished step returns 2,
    // and the log keeps the start line without an outcome line.
    if (IsCancelled()) return 2;
    if (ok) {
        WriteLine(kLevelProgress, kSuccessLine, lines.success);
        return 0;
    }
    WriteLine(kLevelFailure, kFailureLine, lines.failure);
    return 1;
}

// A folder that was set or found earlier is returned without touching the registry. A failed
// lookup is not remembered: the field stays empty and the next call tries again. Setting an empty
// folder therefore brings the registry value back.
Processor::String ActivateKVTOperationImpl::GetWorkingDir() {
    if (!workingDir_.IsEmpty()) return workingDir_;
    Processor::AutoRef<Processor::RegKey> root = g_rootKeyOpener(kLocalMachineRoot);
    const char16_t* settingsPath = GetBrandingString("registry_settings");
    if (!root || !settingsPath) return workingDir_;
    Processor::AutoRef<Processor::RegKey> settings = root->OpenKey(Processor::String(settingsPath));
    if (!settings) return workingDir_;
    Processor::AutoRef<Processor::RegValue> value = settings->FindValue(Processor::String(kWorkingDirValue));
    if (!value) return workingDir_;
    Processor::Variant data;
    value->Get(data, false);
    // A value that is not a text raises the framework's variant error.
    const Processor::String& text = data.GetString();
    if (!text.IsEmpty()) workingDir_ = text;
    return workingDir_;
}

void ActivateKVTOperationImpl::SetComponentIdCoded(const Processor::String& coded) {
    // The vault id is accepted in its plain form, the same form GetComponentIdCoded gives out, so
    // it survives a round trip without the codec.
    if (coded == Processor::String(kVaultComponentId)) {
        componentId_ = coded;
        return;
    }
    // The codec's answer is not part of this setter's contract.
    Decode(componentId_, coded);
}

Processor::String ActivateKVTOperationImpl::GetComponentIdCoded() {
    if (componentId_ == Processor::String(kVaultComponentId)) return componentId_;
    return Encode(componentId_);
}

// Clears the field before decoding, so the previous text is gone even when the codec fails. The
// coded text must not be the field itself, as it would be emptied before it is read.
bool ActivateKVTOperationImpl::Decode(Processor::String& field, const Processor::String& coded) {
    field.Clear();
    return Processor::DecodeText(field, coded);
}

Processor::String ActivateKVTOperationImpl::Encode(const Processor::String& field) {
    Processor::String coded;
    // An empty text on failure: the codec leaves nothing behind.
    if (!Processor::EncodeText(coded, field)) coded.Clear();
    return coded;
}

Processor::AutoRef<ActivateKVTOperation> CreateActivateKVTOperation() {
    return Processor::AutoRef<ActivateKVTOperation>(new ActivateKVTOperationImpl());
}

}  // namespace Parvell
