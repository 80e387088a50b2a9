/*
 * Turns the engine's callback events into progress states, log lines and questions to the user
 * while one run of prepared disk work is applied. Begin builds the operation report and attaches
 * the callback, the engine's events then arrive through the callback overrides, which pass them to
 * the matching On... handlers, and Close or Abort detaches again. OnCommand moves the report
 * cursor from one pending operation to the next, and OnStepNotice reads its weight and offset from
 * that same cursor, so the two depend on being called in that order. The abort flag and the last
 * engine error are kept in the commit, and GetResultState derives the run's outcome from them.
 */
#include "operations/engine_commit.h"

#include <memory>

#include "common/message_catalog.h"
#include "config/xml/xml_node.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "operations/da_interface.h"
#include "operations/operation_report.h"
#include "operations/script_errors.h"
#include "processor/error_format.h"
#include "processor/log.h"
#include "processor/message_format.h"
#include "processor/singleton.h"
#include "processor/variant.h"

namespace Operations {

namespace {

// The same number serves in both directions: Abort sends it as a command to raise the engine's
// cancel flag, and IsAborted sends it as a query to read the flag back.
constexpr int32_t kCancelFlag = 150;
constexpr uint32_t kLevelProgress = 2;
constexpr uint32_t kLevelFailure = 4;
constexpr uint16_t kLogCategory = 1;
constexpr uint32_t kSynchronizeCommand = 351;
constexpr uint32_t kCreateCommand = 14;
constexpr uint32_t kTerminatedMessage = 1043;

const char16_t kCurrentProgress[] = u"Current operation progress:";

// Placeholders such as {0} and {1} index the arguments array, so a pattern may use them in any
// order or leave some out; count must match the array's length. Without a formatter the result is
// an empty string.
std::u16string Format(const char16_t* pattern, const Processor::Variant* arguments, int32_t count) {
    std::unique_ptr<Processor::MessageFormat> format(Processor::NewMessageFormat());
    Processor::String out;
    if (format) format->Format(out, Processor::String(pattern), arguments, count);
    return out.ToU16();
}

std::u16string DescribePartition(uint64_t object) { return CurrentReportDescriber().PartitionName(object); }

void SetNamedValue(Processor::ProgressState& state, const char* name, const std::u16string& value) {
    xml_node item(name);
    item.set_attribute("value", value);
    Processor::ProgressCommitImpl::SetItemValue(state, item);
}

void SetNamedValue(Processor::ProgressState& state, const char* name, uint64_t value) {
    xml_node item(name);
    item.set_attribute("value", value);
    Processor::ProgressCommitImpl::SetItemValue(state, item);
}

// Scales done out of all to the operation's weight, rounding down: 50 of 200 with weight 30 gives
// 7.5, so 7. The product is formed in double because done times weight can exceed 32 bits. An
// unknown total of 0 yields 0 instead of a division by zero.
uint32_t WeightedPart(uint32_t done, uint32_t weight, uint32_t all) {
    if (all == 0) return 0;
    return uint32_t(uint64_t(double(done) * double(weight) / double(all)));
}

}  // namespace

// Finds the disk first, then walks the engine's whole disk list and counts just the disks of the
// same computer. If the list holds A and C of one computer with B of another between them, C gets
// position 2, not 3.
uint32_t DiskPositionOfNumber(uint32_t diskNumber) {
    Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(diskNumber));
    if (!disk) return 0;
    uint32_t position = 0;
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        if (d->GetComputer() != disk->GetComputer()) continue;
        ++position;
        if (d == disk) return position;
    }
    return 0;
}

// ---- the commit -----------------------------------------------------------------

EngineCommit::EngineCommit() = default;

// An attached commit is held by the callback controller, so a commit being
// destroyed is not attached.
EngineCommit::~EngineCommit() = default;

void EngineCommit::QueryInterface(Processor::InterfaceEntry& out, uint32_t id) {
    // The engine callback's family first (the callback, its handler and its
    // reboot handler), then the engine commit with the framework commit,
    // its progress commit and progress handler behind it, then what only
    // the framework commit answers.
    if (Processor::AnswerInterface<DaProcessor::Callback>(this, id, out)) return;
    if (Processor::AnswerInterface<DaProcessor::Commit>(this, id, out)) return;
    Processor::CommitImpl::QueryInterface(out, id);
}

// The unnamed fourth argument, the owner id, is dropped here; OnConfirm works from the disk
// number, the operation and the sector.
int EngineCommit::Confirm(uint32_t diskNumber, uint32_t operation, uint64_t sector, uint32_t,
                          const Common::Error& error) {
    return OnConfirm(diskNumber, operation, sector, error);
}
void EngineCommit::Message(uint32_t objectId, uint32_t done, uint32_t total, uint32_t) {
    OnMessage(objectId, done, total);
}
void EngineCommit::ObjectNotify(uint64_t object, uint8_t, uint64_t first, uint64_t second) {
    OnObjectNotify(object, first, second);
}
uint64_t EngineCommit::Command(uint32_t code) { return OnCommand(code); }
void EngineCommit::ErrorNotice(uint32_t errorWord, uint32_t objectId, uint32_t operationCode,
                               const Common::Error& error, uint8_t check) {
    OnErrorNotice(errorWord, objectId, operationCode, error, check);
}
int32_t EngineCommit::StepNotice(int32_t done, int32_t all, int32_t processedLow, int32_t processedHigh,
                                 int32_t savedLow, int32_t savedHigh, int32_t dedupLow, int32_t dedupHigh) {
    // Each half goes through uint32_t first, because widening a negative int32_t directly would
    // fill the upper half with ones. Low -1 with high 1 gives 0x1FFFFFFFF.
    auto pair = [](int32_t low, int32_t high) { return (uint64_t(uint32_t(high)) << 32) | uint32_t(low); };
    return OnStepNotice(uint32_t(done), uint32_t(all), pair(processedLow, processedHigh), pair(savedLow, savedHigh),
                        pair(dedupLow, dedupHigh));
}

Processor::MetaClass* EngineCommit::GetMetaClass() {
    return Processor::InterfaceMetaClass<DaProcessor::Commit>::Instance();
}

uint32_t EngineCommit::Begin(bool walkFlag) {
    // A target that is an engine commit belongs to an enclosing run.
    Processor::AutoRef<DaProcessor::Commit> enclosing =
        Processor::QueryInterfaceAs<DaProcessor::Commit>(GetTarget());
    // In a nested run the enclosing commit does everything, and this object's flags, error code
    // and callback stay as they were.
    if (enclosing) return enclosing->Begin(walkFlag);
    {
        Processor::ProtectedGuard guard(*this);
        // The report is built before the callback is attached, since OnCommand and OnStepNotice
        // read its cursor as soon as events arrive.
        BuildOperationReport(0, walkFlag);
        std::shared_ptr<CallbackController> controller = GetCallbackController(true);
        // Attaches only when no handler is registered, so a handler that is already there keeps
        // receiving the events. In that case kCallbackAttached is not set here.
        if (!controller || controller->IsHandlerListEmpty()) {
            Attach();
            flags_ |= kCallbackAttached;
        }
    }
    // Clears the abort flag and error code left by an earlier run, so that they don't decide the
    // result of this one. It runs after the guard's block because ResetCommit takes the guard
    // itself.
    ResetCommit();
    return 0;
}

uint64_t EngineCommit::GetErrorCode() { return errorCode_; }
void EngineCommit::SetErrorCode(uint64_t code) { errorCode_ = code; }

// Both strings are written in either case: an error with code 0 empties them, so the caller never
// sees stale text. The result is true each time and doesn't tell whether there was an error.
bool EngineCommit::GetErrorTexts(std::u16string& heading, std::u16string& details, const Common::Error& error) {
    if (error.GetCode() != 0) {
        heading = u"Failed to open (initialize) the machine.";
        details = Processor::ErrorFullText(error).ToU16();
    } else {
        heading.clear();
        details.clear();
    }
    return true;
}

// The error passed in takes precedence; the engine's held error is fetched only when the given one
// has code 0. With an error from either source the disks are not examined and the machine counts
// as unusable. When query 48 answers 0, the method returns false at once, without a question and
// without closing the computer.
bool EngineCommit::CheckMachine(const Common::Error& given, bool closeComputer) {
    DaProcessor::DaCommandPort& da = CurrentPort();
    if (da.Query(48) == 0) return false;
    Common::Error error = given;
    if (error.GetCode() == 0) {
        // Query 208 hands out the computer's held error.
        const uint64_t held = da.Query(208);
        if (held != 0) {
            // The pointer from the query is owned from here on: the error is copied out, and the
            // holder deletes the original at the end of the block.
            std::unique_ptr<Common::Error> holder(reinterpret_cast<Common::Error*>(static_cast<uintptr_t>(held)));
            error = *holder;
        }
    }
    std::u16string heading;
    std::u16string details;
    bool usable = false;
    if (error.GetCode() != 0) {
        GetErrorTexts(heading, details, error);
    } else {
        // Chosen before the disks are walked and shown only if none of them turns out usable;
        // details stays empty in this case.
        heading = da.Query(260) == 0
                      ? u"Corvane Stowline 10 has not found any hard disk drive."
                      : u"Corvane Stowline 10 has detected unsupported hard disk drives. Corvane Stowline 10 does "
                        u"not support Windows Dynamic Disks, EZ-Drives, etc.";
        const bool countUnsupported66 = (da.OpenFlags() & 0x10) != 0;
        da.Command(61, 0);
        // Steps first and tests afterwards, so an empty disk list ends in the first round with
        // usable still false.
        do {
            da.Command(161, 0);
            if (da.Query(61) == 0) break;
            const uint64_t unsupported = da.Query(259);
            // One acceptable disk is enough. For disks answering 66 and 3, the machine is usable
            // only if the port's open flags contain 0x10; a disk answering 0 makes it usable
            // regardless.
            if (unsupported == 0 || (unsupported == 66 && countUnsupported66)) usable = true;
        } while (true);
    }
    if (usable) return true;
    if (closeComputer) da.Command(33, 0);
    QuestionRecord question;
    question.code = QuestionCode(1, 500);
    // This code replaces the general texts with a specific explanation and uses a different
    // question style.
    if (error.GetCode() == 0x100154) {
        question.heading = u"Cannot get access to the disks.";
        question.details = u"Perhaps another user or process is working with the FDISK module.";
        question.style = 0x22;
    } else {
        question.heading = heading;
        question.details = details;
        question.style = 0x31;
    }
    (void)Ask(question);   // the user is only told why
    return false;
}

uint32_t EngineCommit::GetResultState() {
    // An abort outranks an engine error: a run that was aborted and also recorded an error reports
    // 4, not 6.
    if (IsAborted()) return kCommitAborted;
    if (errorCode_ != 0) return kCommitEngineError;
    return kCommitDone;
}

// Resets this commit's own record only. IsAborted also asks the engine, so it still answers true
// while the engine's cancel flag is set.
bool EngineCommit::ResetCommit() {
    Processor::ProtectedGuard guard(*this);
    flags_ &= ~uint32_t(kAborted);
    errorCode_ = 0;
    return true;
}

// Reads flags_ without taking the guard; both callers, Close and Abort, already hold it.
void EngineCommit::DetachWhenAttached() {
    // The attached bit stays: a further detach of a handler that is no
    // longer attached has no effect.
    if (flags_ & kCallbackAttached) Detach();
}

void EngineCommit::Close() {
    Processor::ProtectedGuard guard(*this);
    ClearOperationReport();
    DetachWhenAttached();
}

void EngineCommit::Abort() {
    Processor::ProtectedGuard guard(*this);
    // The engine is told to cancel before the callback is detached at the end, so the request is
    // in place when this commit stops receiving events.
    CurrentPort().Command(kCancelFlag, 1);
    Processor::CommitImpl::Abort();
    // Keeps IsAborted true even if the engine's cancel flag is cleared later, until ResetCommit
    // removes the bit.
    flags_ |= kAborted;
    DetachWhenAttached();
}

bool EngineCommit::IsAborted() {
    Processor::ProtectedGuard guard(*this);
    if (flags_ & kAborted) return true;
    // Also notices a cancel flag that was set in the engine by something other than this commit's
    // Abort.
    return CurrentPort().Query(kCancelFlag) != 0;
}

void EngineCommit::ReportProgress(const Processor::ProgressState& state) { ReportState(state); }

uint32_t EngineCommit::Ask(QuestionRecord& question) {
    Processor::AutoRef<Processor::Messenger> messenger = GetMessenger();
    return AskQuestion(messenger.Get(), question);
}

// Picks the texts by kind, asks the user and translates the answer into the engine's reply code.
// The error itself is not used in the question. An unlisted kind leaves details null, and the
// question is still asked, with empty texts.
int EngineCommit::OnConfirm(uint32_t diskNumber, uint32_t kind, uint64_t sector, const Common::Error&) {
    QuestionRecord question;
    const char16_t* details = nullptr;
    switch (kind) {
    case 2:
        question.heading = u"Failed to read data from the disk.";
        details = u"Failed to read from sector '{0}' of hard disk '{1}'.";
        break;
    case 3:
        question.heading = u"Failed to write data to the disk.";
        details = u"Failed to write to sector '{0}' of hard disk '{1}'.";
        break;
    case 5:
        question.heading = u"Failed to verify data on the disk.";
        details = u"Failed to verify data on hard disk '{1}' in sector '{0}'.";
        break;
    case 6:
        question.heading = u"Failed to synchronize the hard disk with the operating system.";
        details = u"Failed to synchronize hard disk '{1}' with the operating system.";
        break;
    default: break;
    }
    if (details) {
        // Sector is {0} and disk position is {1}, whichever comes first in the text. Kind 5 with
        // sector 63 on the second disk reads "Failed to verify data on hard disk '2' in sector
        // '63'."; kind 6 uses {1} alone.
        const Processor::Variant arguments[] = {Processor::Variant(uint32_t(sector)),
                                                Processor::Variant(DiskPositionOfNumber(diskNumber))};
        question.details = Format(details, arguments, 2);
    }
    question.code = QuestionCode(1, 500);
    question.style = 0x20E11;
    switch (Ask(question)) {
    case kAnswerRetry: return 5;
    case kAnswerIgnore: return 2;
    case kAnswerCancel: return 3;
    // Any other answer ends up here as 1.
    default: return 1;
    }
}

void EngineCommit::OnMessage(uint32_t objectId, uint32_t position, uint32_t total) {
    if (IsAborted()) return;
    Processor::ProgressState state;
    state.SetFirstText(Processor::String());
    state.SetTotal(total);
    state.SetPosition(position);
    // Equal values mean the locking is finished, which includes 0 of 0. The caption then returns
    // to the general text, and the zeros replace the position and total set just above.
    if (position == total) {
        state.SetMessage(Processor::String(kCurrentProgress));
        state.SetPosition(0);
        state.SetTotal(0);
    } else {
        const Processor::Variant arguments[] = {Processor::Variant(DescribePartition(objectId).c_str())};
        const std::u16string text = Format(u"Locking partition {0}...", arguments, 1);
        state.SetMessage(Processor::String(text));
        Processor::LogText(kLevelProgress, kLogCategory, 506, text.c_str());
        state.SetTextKind(1);
    }
    ReportProgress(state);
}

void EngineCommit::OnObjectNotify(uint64_t object, uint64_t position, uint64_t total) {
    if (IsAborted()) return;
    Processor::ProgressState state;
    state.SetFirstText(Processor::String());
    state.mask |= Processor::kProgressAllAgain;
    state.SetPosition(uint32_t(position));
    state.SetTotal(uint32_t(total));
    // The comparison uses the full 64-bit values, while the state receives them narrowed to 32
    // bits. As in OnMessage, equality marks the end, and nothing is logged for it.
    if (position == total) {
        state.SetMessage(Processor::String(kCurrentProgress));
        state.SetTextKind(2);
        state.SetPosition(0);
        state.SetTotal(0);
    } else {
        state.SetTextKind(1);
        state.SetState(2);
        const Processor::Variant arguments[] = {Processor::Variant(DescribePartition(object).c_str())};
        const std::u16string text = Format(u"Analyzing partition '{0}'...", arguments, 1);
        state.SetMessage(Processor::String(text));
        Processor::LogText(kLevelProgress, kLogCategory, 503, text.c_str());
    }
    ReportProgress(state);
}

uint64_t EngineCommit::OnCommand(uint32_t code) {
    Processor::ProgressState state;
    // Synchronizing is handled apart and returns early: it must not step the report cursor, or the
    // following operations would be shown with the wrong title and weight.
    if (code == kSynchronizeCommand) {
        state.SetState(2);
        state.SetTextKind(2);
        state.SetFirstText(Processor::String(u"Synchronizing with the operating system..."));
        state.SetMessage(Processor::String(kCurrentProgress));
        SetNamedValue(state, "xml_data_item_name", std::u16string());
        ReportProgress(state);
        return 0;
    }
    // Has to come before the cursor is read, so that the text, detail, title and code below belong
    // to the operation now starting. The step notices that follow rely on this position too.
    StepReportCursor();
    const char16_t* text = ReportCursorText();
    const char16_t* detail = ReportCursorDetail();
    state.SetFirstText(Processor::String(text ? text : u""));
    SetNamedValue(state, "xml_data_item_name", std::u16string(detail ? detail : u""));
    state.SetMessage(Processor::String(kCurrentProgress));
    state.SetTotal(0);
    state.SetPosition(0);
    state.SetState(2);
    state.SetTextKind(1);
    if (code == kCreateCommand) {
        const uint32_t count = ReportOperationCount();
        // The count is unsigned, so 0 is kept as 0; subtracting 1 would wrap to 0xFFFFFFFF. Five
        // operations give 4.
        state.SetValueB(count == 0 ? 0 : count - 1);
        state.SetValueA(ReportCursorPosition());
    }
    ReportProgress(state);
    const char16_t* title = ReportCursorTitle();
    const Processor::Variant arguments[] = {Processor::Variant(int32_t(ReportCursorCode())),
                                            Processor::Variant(title ? title : u"")};
    const std::u16string line = Format(u"Pending operation {0} started: '{1}'.", arguments, 2);
    Processor::LogText(kLevelProgress, kLogCategory, 504, line.c_str());
    return 0;
}

void EngineCommit::OnErrorNotice(uint32_t a, uint32_t objectId, uint32_t codeWord, const Common::Error& error,
                                 uint8_t check) {
    const std::u16string description = DescribePartition(objectId);
    const std::u16string text = DaEngineErrorText(error);
    const uint64_t sites = error.Position();
    // Rebuilds the error with the engine's message text while keeping its code and its 64-bit
    // position, which is split into low and high halves: 0x0000000200000001 is passed as 1 and 2.
    // The cause is carried over below if there is one.
    Common::Error wrapping(uint32_t(sites), uint32_t(sites >> 32), error.GetCode(), text.c_str());
    const Common::Error cause = error.GetCause();
    if (!cause.IsEmpty()) wrapping.AddCause(cause);
    // The order is fixed by the catalog message, which refers to these six values by index. The
    // last one is 1 only for operation code 31.
    const Processor::Variant arguments[] = {
        Processor::Variant(a),
        Processor::Variant(description.c_str()),
        Processor::Variant(wrapping),
        Processor::Variant(text.c_str()),
        Processor::Variant(uint32_t(check)),
        Processor::Variant(int32_t(codeWord == 31 ? 1 : 0)),
    };
    const char16_t* pattern = Common::MessageText(kTerminatedMessage);
    // If the catalog has no such message, the entry is still logged with an empty text, and the
    // wrapped cause keeps the engine's code and description.
    const std::u16string formatted = pattern ? Format(pattern, arguments, 6) : std::u16string();
    Common::Error logged(0x3FF39281, 0xA164035B, 0x101F6, formatted.c_str());
    logged.AddCause(wrapping);
    Processor::Log(kLevelFailure, logged);
    // A later notice overwrites an earlier one, so the last error decides. A nonzero code makes
    // GetResultState report 6 unless the run was aborted.
    errorCode_ = error.GetCode();
    // Only this pair of error and cause is also shown to the user; other errors are just logged
    // and remembered. The answer is ignored.
    if (error.GetCode() == 0x103010 && cause.GetCode() == 0x10901B) {
        QuestionRecord question;
        question.code = QuestionCode(12, 39);
        question.heading = error.GetText();
        question.details = cause.GetText();
        question.style = 0x31;
        (void)Ask(question);
    }
}

int32_t EngineCommit::OnStepNotice(uint32_t done, uint32_t all, uint64_t processed, uint64_t saved,
                                   uint64_t deduped) {
    const uint32_t weight = ReportCursorWeight();
    // With weight 30, cursor offset 100 and 50 of 200 steps done, part is 7: the operation stands
    // at 7 of 30, and value B becomes 107.
    const uint32_t part = WeightedPart(done, weight, all);
    Processor::ProgressState state;
    state.SetFirstText(Processor::String());
    state.SetTextKind(2);
    state.SetValueA(ReportTotalWeight());
    state.SetValueB(ReportCursorOffset() + part);
    state.SetTotal(weight);
    state.SetPosition(part);
    SetNamedValue(state, "xml_data_bytes_processed", processed);
    SetNamedValue(state, "xml_data_bytes_saved", saved);
    SetNamedValue(state, "xml_data_bytes_deduped", deduped);
    ReportProgress(state);
    return 0;
}

}  // namespace Operations
