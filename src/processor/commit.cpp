// The progress keeper and the commit with its handler list.
#include "processor/commit.h"

#include <ctime>
#include <memory>

#include "config/archive/memory_file.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_node.h"

namespace Processor {

namespace {

// Root name given to a tree created from nothing; a tree parsed from stored bytes keeps whatever
// root name it was saved with.
constexpr char kItemRoot[] = "progress_state_root";
constexpr unsigned kItemTreeSaveFlags = 3;   // indented, byte-order mark, declaration

// The item tree of a record: an empty block or unreadable bytes give an
// empty root.
std::unique_ptr<xml_node> LoadItems(const std::vector<uint8_t>& bytes) {
    // Loading is all or nothing: a short write, a parse failure or a document without a root falls
    // through to the fresh empty root, so callers get a tree in each case and needn't test for
    // null.
    if (!bytes.empty()) {
        std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
        if (file) {
            uint32_t done = 0;
            file->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
            file->rewind();
            xml_document document;
            int line = 0, column = 0;
            if (done == bytes.size() && document.load(*file, &line, &column) && document.root()) {
                // Ownership of the root moves from the document to the caller, so the tree
                // outlives the local document.
                return std::unique_ptr<xml_node>(document.release_root());
            }
        }
    }
    return std::unique_ptr<xml_node>(new xml_node(kItemRoot));
}

// Writes a copy of `root` as XML text into `bytes`. The old content is cleared first, so if no
// memory file can be made the result is an empty block, which LoadItems reads back as an empty
// root.
void SaveItems(const xml_node& root, std::vector<uint8_t>& bytes) {
    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    bytes.clear();
    if (!file) return;
    xml_document document;
    document.set_root(new xml_node(root));
    document.save(*file, kItemTreeSaveFlags);
    file->rewind();
    uint64_t size = file->size();
    if (size && file->data()) bytes.assign(file->data(), file->data() + size);
}

// Puts a copy of `item` last under `root`, replacing the item of its name.
void ReplaceItem(xml_node& root, const xml_node& item) {
    // Removing before appending moves a replaced item to the end: with children a, b, c, a new a
    // gives b, c, a. `item` must not be the child of `root` being replaced, because that node is
    // deleted before `item` is copied.
    if (xml_node* old = root.find_child(item.name().c_str())) {
        if (root.remove_child(old)) delete old;
    }
    root.append_child(new xml_node(item));
}

// Field order of applying and of answering questions.
constexpr uint32_t kApplyOrder[] = {
    kProgressValueA, kProgressValueB,    kProgressFirstText, kProgressSecondText, kProgressTotal,
    kProgressPosition, kProgressMessage, kProgressFlag,      kProgressStartTime,  kProgressState,
    kProgressTextKind, kProgressThirdText, kProgressValueC,  kProgressFlag2,
};
// Unlike the apply order this includes the items, which ApplyState merges separately. The elapsed
// time is in neither list because it is computed, not stored.
constexpr uint32_t kQuestionOrder[] = {
    kProgressValueA,  kProgressValueB,   kProgressFirstText, kProgressSecondText, kProgressTotal,
    kProgressPosition, kProgressMessage, kProgressFlag,      kProgressState,      kProgressTextKind,
    kProgressThirdText, kProgressValueC, kProgressStartTime, kProgressItems,      kProgressFlag2,
};

// Copies field `bit` from `from` to `to`; answers whether it differed.
bool CopyField(uint32_t bit, const ProgressState& from, ProgressState& to) {
    // The comparison has to come before the assignment. Its result decides whether the field gets
    // a new stamp, so a repeated value, or a first value equal to the default such as valueA = 0,
    // leaves the field unstamped.
    auto take = [](auto& dst, const auto& src) {
        bool changed = !(dst == src);
        dst = src;
        return changed;
    };
    switch (bit) {
    case kProgressValueA: return take(to.valueA, from.valueA);
    case kProgressValueB: return take(to.valueB, from.valueB);
    case kProgressTotal: return take(to.total, from.total);
    case kProgressPosition: return take(to.position, from.position);
    case kProgressFirstText: return take(to.firstText, from.firstText);
    case kProgressMessage: return take(to.message, from.message);
    case kProgressFlag: return take(to.flag, from.flag);
    case kProgressState: return take(to.state, from.state);
    case kProgressTextKind: return take(to.textKind, from.textKind);
    case kProgressThirdText: return take(to.thirdText, from.thirdText);
    case kProgressValueC: return take(to.valueC, from.valueC);
    case kProgressStartTime: return take(to.startTime, from.startTime);
    case kProgressSecondText: return take(to.secondText, from.secondText);
    case kProgressFlag2: return take(to.flag2, from.flag2);
    case kProgressItems: return take(to.items, from.items);
    default: return false;
    }
}

bool IsFinishedState(uint32_t state) { return state >= 4 && state <= 6; }

}  // namespace

// ---- the keeper -----------------------------------------------------------------

ProgressCommitImpl::ProgressCommitImpl()
    : unused_(static_cast<RefObject*>(this)), messenger_(static_cast<RefObject*>(this)) {}

ProgressCommitImpl::~ProgressCommitImpl() = default;

void ProgressCommitImpl::QueryInterface(InterfaceEntry& out, uint32_t id) {
    // A messenger request is answered by the attached messenger, not by this object, so the result
    // belongs to a different object; with none attached the answer is empty.
    if (id == Messenger::kInterfaceId) {
        AutoRef<Messenger> messenger = GetMessenger();
        if (messenger) {
            AnswerInterface<Messenger>(messenger.Get(), id, out);
            return;
        }
        out = InterfaceEntry();
        return;
    }
    if (AnswerInterface<ProgressCommit>(this, id, out)) return;
    if (AnswerInterface<Progress>(this, id, out)) return;
    out = InterfaceEntry();
}

MetaClass* ProgressCommitImpl::GetMetaClass() { return InterfaceMetaClass<ProgressCommit>::Instance(); }

// Merges a record into the stored state and stamps what changed. It takes no guard itself;
// ReportState calls it with the guard held. All fields changed by one record share the counter
// value read at the start, and the counter moves on afterwards: the first change is stamped 1, the
// counter becomes 2 and CurrentStamp answers 1.
void ProgressCommitImpl::ApplyState(const ProgressState& record, bool notify) {
    ProgressState copy(record);
    uint32_t stamp = counter_.load();
    bool changed = false;
    for (uint32_t bit : kApplyOrder) {
        if ((copy.mask & bit) && CopyField(bit, copy, state_)) {
            state_.mask |= bit;
            stamps_[bit] = stamp;
            changed = true;
        }
    }
    if (copy.mask & kProgressItems) {
        // The trees are merged item by item; a present tree always counts
        // as a change.
        state_.mask |= kProgressItems;
        std::unique_ptr<xml_node> stored = LoadItems(state_.items);
        std::unique_ptr<xml_node> incoming = LoadItems(copy.items);
        // The pointers are gathered first and stay owned by the incoming tree; ReplaceItem stores
        // copies. Stored items whose names are absent from the incoming tree are kept.
        std::vector<xml_node*> items(incoming->children_begin(), incoming->children_end());
        for (xml_node* item : items) ReplaceItem(*stored, *item);
        SaveItems(*stored, state_.items);
        stamps_[kProgressItems] = stamp;
        changed = true;
    }
    // While the counter is still 1, a record that changes nothing is also announced and moves it
    // to 2; a second identical record is then silent. The counter advances before the
    // notification, so a handler asking for the current stamp gets the one just used. Handlers
    // receive the whole record, not only the fields that differed.
    if (changed || counter_.load() <= 1) {
        counter_.fetch_add(1);
        if (notify) HandleState(copy);
    }
    // Going back to 1 makes the next record be announced even if it changes nothing. Stamps
    // already stored for the fields are left as they are.
    if (IsFinishedState(copy.state)) counter_.store(1);
}

void ProgressCommitImpl::ReportState(const ProgressState& record) {
    ProtectedGuard guard(*this);
    // A report made from inside a notification is dropped.
    if (applying_) return;
    // The flag stays set for the whole of ApplyState, including the handler calls, and is cleared
    // on the exception path too; otherwise one throwing handler would cause all later reports to
    // be dropped.
    applying_ = true;
    try {
        ApplyState(record, true);
    } catch (...) {
        applying_ = false;
        throw;
    }
    applying_ = false;
}

// Fills the asked fields into `question` and clears the mask bits of those not delivered. Example:
// with valueA stamped 3 and total stamped 5, a changed-only question with stamp 3 loses the valueA
// bit, receives total, leaves with stamp 5 and gets true. Passing that stamp back next time yields
// only later changes.
bool ProgressCommitImpl::GetChangedState(ProgressState& question) {
    ProtectedGuard guard(*this);
    uint32_t newest = 0;
    bool changedOnly = (question.mask & kProgressChangedOnly) != 0;
    bool allAgain = (question.mask & kProgressAllAgain) != 0;
    for (uint32_t bit : kQuestionOrder) {
        if (!(question.mask & bit)) continue;
        auto found = stamps_.find(bit);
        uint32_t fieldStamp = found == stamps_.end() ? 0 : found->second;
        // A field never changed is not delivered.
        if (fieldStamp != 0 && (allAgain || !changedOnly || question.stamp < fieldStamp)) {
            CopyField(bit, state_, question);
            if (fieldStamp > newest) newest = fieldStamp;
        } else {
            question.mask &= ~bit;
        }
    }
    // The loop above may have cleared the valueB bit, so this tests that valueB was delivered, not
    // just asked for. Elapsed time alone never makes the answer true.
    if ((question.mask & kProgressElapsed) && (question.mask & kProgressValueB) && state_.startTime != 0) {
        question.elapsed = static_cast<int64_t>(std::time(nullptr)) - state_.startTime;
    } else {
        question.mask &= ~kProgressElapsed;
    }
    if (newest != 0) question.stamp = newest;
    return newest != 0;
}

AutoRef<Messenger> ProgressCommitImpl::GetMessenger() {
    ProtectedGuard guard(*this);
    return messenger_.Get();
}

void ProgressCommitImpl::SetMessenger(const AutoRef<Messenger>& messenger) {
    ProtectedGuard guard(*this);
    messenger_ = messenger;
}

uint32_t ProgressCommitImpl::ForwardToMessenger(uint32_t value) {
    // The strong reference is taken under the guard inside GetMessenger, and Deliver runs after
    // that guard is left. Without a messenger the answer is 0.
    AutoRef<Messenger> messenger = GetMessenger();
    return messenger ? messenger->Deliver(value) : 0;
}

// Translates the simple report into a full record: 40 percent becomes position 40 of total 100.
// The answer is true even when ReportState drops the record or finds nothing changed.
bool ProgressCommitImpl::Report(const SimpleProgress& report) {
    ProgressState record;
    if (report.mask & 1) {
        record.SetMessage(report.text);
        record.SetTextKind(2);
    }
    if (report.mask & 2) {
        record.SetTotal(100);
        record.SetPosition(static_cast<uint32_t>(report.percent));
    }
    ReportState(record);
    return true;
}

// Each call parses and rewrites the record's whole tree, so calls with different item names
// accumulate in the same record.
void ProgressCommitImpl::SetItemValue(ProgressState& record, const xml_node& item) {
    record.mask |= kProgressItems;
    std::unique_ptr<xml_node> root = LoadItems(record.items);
    ReplaceItem(*root, item);
    SaveItems(*root, record.items);
}

// ---- the commit -----------------------------------------------------------------

CommitImpl::CommitImpl() = default;

CommitImpl::~CommitImpl() {
    ProtectedGuard guard(handlerLock_);
    handlers_.clear();
}

void CommitImpl::QueryInterface(InterfaceEntry& out, uint32_t id) {
    if (AnswerInterface<Commit>(this, id, out)) return;
    ProgressCommitImpl::QueryInterface(out, id);
}

MetaClass* CommitImpl::GetMetaClass() { return InterfaceMetaClass<Commit>::Instance(); }

// The strong references keep handlers alive while they are called without the lock, even if they
// are removed meanwhile; such a handler can still receive that one call. Entries may be null, so
// callers must test them. The order follows the map's pointer keys, not the order of subscription.
std::vector<AutoRef<ProgressHandler>> CommitImpl::SnapshotHandlers() {
    std::vector<AutoRef<ProgressHandler>> snapshot;
    ProtectedGuard guard(handlerLock_);
    snapshot.reserve(handlers_.size());
    for (auto& entry : handlers_) snapshot.push_back(entry.second->Get());
    return snapshot;
}

void CommitImpl::HandleState(const ProgressState& record) {
    ProgressState copy(record);
    // The handlers are called after the lock is left, each with a fresh copy
    // of the record, so that none sees what an earlier one did to its own.
    std::vector<AutoRef<ProgressHandler>> handlers = SnapshotHandlers();
    for (const AutoRef<ProgressHandler>& handler : handlers) {
        if (!handler) continue;
        ProgressState fresh(copy);
        handler->HandleState(fresh);
    }
}

void CommitImpl::Abort() {
    // Set before the handlers are told, so IsAborted already answers true inside OnAbort. A
    // repeated abort notifies them again.
    aborted_.store(true);
    std::vector<AutoRef<ProgressHandler>> handlers = SnapshotHandlers();
    for (const AutoRef<ProgressHandler>& handler : handlers) {
        if (handler) handler->OnAbort();
    }
}

void CommitImpl::AddHandler(ProgressHandler* handler) {
    if (!handler) return;
    ProtectedGuard guard(handlerLock_);
    // Adding the same handler twice keeps one entry, so it is called once per record and a single
    // removal is enough. The entry holds a counted reference, which keeps the handler alive until
    // it is removed or the commit is destroyed.
    if (handlers_.count(handler)) return;
    handlers_[handler].reset(
        new MemberRefPtr<ProgressHandler>(static_cast<RefObject*>(static_cast<ProgressCommitImpl*>(this)), handler));
}

void CommitImpl::RemoveHandler(ProgressHandler* handler) {
    // Declared outside the locked block so that it is destroyed after the guard. Releasing the
    // reference may destroy the handler, and that must not run under the handler lock.
    std::unique_ptr<MemberRefPtr<ProgressHandler>> gone;
    {
        ProtectedGuard guard(handlerLock_);
        auto found = handlers_.find(handler);
        if (found == handlers_.end()) return;
        gone = std::move(found->second);
        handlers_.erase(found);
    }
    // The reference is dropped after the lock is left.
}

}  // namespace Processor
