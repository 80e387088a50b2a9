/*
 * Connects the Parvell loader function interface to the code that does the work. Each method wraps
 * the caller's progress callback and message sink in small function objects, creates the host or
 * access object the operation needs for the length of the call, and forwards the arguments with
 * strings converted to UTF-16. Success comes back as a bool, while error details travel through
 * the sink as LoaderEvent values. InstallEngineLoaderFunctions registers the one shared instance.
 */
#include "loader/loader_functions_impl.h"

#include <mutex>

#include "loader/component_record.h"
#include "loader/engine_package_host.h"
#include "loader/engine_recovery_host.h"
#include "loader/package_writer.h"
#include "operations/operation_interfaces.h"
#include "processor/log.h"

namespace LoaderActivator {

namespace {

// The progress records of the deactivation handed to the operation's
// progress callback: each stage with its position, the final one at 100.
RecoveryProgressSink ProgressTo(Progress::ProgressCallback* callback) {
    // Without a callback the sink is empty. Otherwise the lambda holds the bare pointer, so the
    // callback must outlive the sink; the same goes for ErrorsTo.
    if (!callback) return nullptr;
    return [callback](ProgressKind, uint32_t percent, const std::u16string& stage) {
        (void)callback->UpdateProgress(int32_t(percent), Processor::String(stage));   // a stop request is the operation's
    };
}

RecoveryErrorSink ErrorsTo(Parvell::LoaderMessageSink* sink) {
    if (!sink) return nullptr;
    return [sink](uint32_t number, const std::u16string& text) { sink->Deliver(LoaderErrorEvent(number, text)); };
}

}  // namespace

Parvell::LoaderEvent LoaderErrorEvent(uint32_t number, const std::u16string& text) {
    Parvell::LoaderEvent event;
    event.first = number;
    event.texts[0] = Processor::String(text);
    event.kind = Parvell::LoaderEvent::kLoaderErrorKind;
    return event;
}

bool EngineLoaderFunctions::DeactivateRecoveryLoader(int32_t mode, Progress::ProgressCallback* progress,
                                                     Parvell::LoaderMessageSink* sink) {
    EngineRecoveryHost host;
    // The namespace must be spelled out, because the plain name would find this member function
    // instead of the free one.
    return LoaderActivator::DeactivateRecoveryLoader(uint32_t(mode), ProgressTo(progress), ErrorsTo(sink), host);
}

namespace {

// The hidden partition as the component record reaches it: the computer's
// first backup place.
class FirstPlaceAccess : public BtwkManagement::HiddenPartitionAccess {
public:
    bool HasPlace() override {
        if (!looked_up_) {
            // Set before the lookup, so a computer without a place is asked only once per object.
            looked_up_ = true;
            place_ = DaProcessor::FirstPlace();
        }
        return bool(place_);
    }
    rio_dir* OpenRoot() override {
        if (!HasPlace()) return nullptr;
        rio_dir* root = place_->GetRootDir();   // owned by the place
        if (!root) return nullptr;
        // The root belongs to the place, so a directory of its own is opened for the caller.
        rio_dir* own = root->open_dir(u".");
        if (!own) Common::DropError(root->take_error());   // reported by the record as 146
        return own;
    }

private:
    bool looked_up_ = false;
    // Kept as a member so that the place, and with it the root it owns, is held while this object
    // is in use.
    Processor::AutoRef<DaProcessor::BackupPlace> place_;
};

}  // namespace

bool EngineLoaderFunctions::WriteVaultComponentFile(int32_t mode, Progress::ProgressCallback*,
                                                    Parvell::LoaderMessageSink* sink,
                                                    const Processor::String& expectedId,
                                                    const Processor::String& componentIdCoded,
                                                    const Processor::String& vaultText1Coded,
                                                    const Processor::String& vaultText2Coded) {
    // The access object and the error sink live on this stack frame and are passed by address and
    // by reference, so they are valid only during the call. This operation sends no progress.
    FirstPlaceAccess place;
    const RecoveryErrorSink errors = ErrorsTo(sink);
    const BtwkManagement::ReportMessage report = [&errors](uint32_t number) { ReportLoaderError(errors, number); };
    return BtwkManagement::WriteComponentRecord(uint32_t(mode), &place, report, expectedId.ToU16(),
                                                componentIdCoded.ToU16(), vaultText1Coded.ToU16(),
                                                vaultText2Coded.ToU16());
}

bool EngineLoaderFunctions::WriteLoaderPackage(int32_t mode, Progress::ProgressCallback* progress,
                                               Parvell::LoaderMessageSink* sink, const Processor::String& workingDir,
                                               const Processor::String& packageText) {
    EnginePackageHost host;
    return LoaderActivator::WriteLoaderPackage(uint32_t(mode), ProgressTo(progress), ErrorsTo(sink),
                                               workingDir.ToU16(), packageText.ToU16(), host);
}

void InstallEngineLoaderFunctions() {
    // Static because the installed pointer is used after this function returns. The once_flag
    // makes repeated or concurrent calls install it a single time.
    static EngineLoaderFunctions functions;
    static std::once_flag once;
    std::call_once(once, [] { (void)Parvell::InstallLoaderFunctions(&functions); });
}

}  // namespace LoaderActivator
