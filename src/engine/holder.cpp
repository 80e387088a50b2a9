// Implements the regions a disk is divided into: free space, a table sector with four entries, and
// a data partition. A holder stores no type or active flag of its own but looks them up in its
// parent's entry at its index, so entry, parent and index have to change together. Volume handlers
// are shared by reference count: a copied holder takes a reference, and the destructor gives one
// back. A partition also has nine letter slots, eight for views and a last one for the current
// letter, and a lookup may be redirected from the last slot to the computer's chosen view.
#define WZT_SOURCE_ID 0x00E01041
#include "engine/holder.h"

#include <cstring>

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/vol_handler.h"

namespace Engine {

// ---- holders -----------------------------------------------------------

bool RangesOverlap(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2) {
    // Both lengths must be at least 1, because the last sector is computed as start + length - 1.
    // Sectors 63 to 162 (length 100) overlap a range starting at 162 but not one starting at 163.
    const uint64_t last1 = start1 + length1 - 1;
    const uint64_t last2 = start2 + length2 - 1;
    return last2 >= start1 && last1 >= start2;
}

Holder::Holder(Disk* d, uint64_t s, uint64_t len, uint8_t i, TableHolder* p)
    : start(s), length(len), index(i), parent(p), disk(d) {}

Holder::Holder(const Holder& other)
    : start(other.start), length(other.length), index(other.index), parent(other.parent),
      clientWord(other.clientWord), disk(other.disk), stateFlags(other.stateFlags),
      orderLink(other.orderLink), sequence(other.sequence), lockState(other.lockState),
      mark(other.mark), stale(other.stale), handler_(other.handler_) {
    // The copy holds its own reference: destroying both releases twice
    // correctly instead of once too often.
    if (handler_) handler_->AddRef();
}

Holder::~Holder() { DetachVolume(); }

Holder* Holder::FreeSpaceCopy(const Holder& other) {
    return new Holder(other.disk, other.start, other.length, other.index, nullptr);
}

// An index above 3 counts as having no entry, so callers test the result for null and need not
// check the index.
TableEntry* Holder::Entry() const {
    if (!parent || index > 3) return nullptr;
    return &parent->entries[index];
}

bool Holder::IsPrimary() const { return parent && !parent->parent; }

bool Holder::IsActive() const {
    const TableEntry* entry = Entry();
    return IsPrimary() && entry && (entry->raw.bootFlag & 0x80);
}

uint8_t Holder::GetType() const {
    if (!disk) return 0;
    // The root table has no entry that could describe it, so a plain disk supplies the byte
    // instead.
    if (IsTable() && !parent) {
        const auto* plain = disk->IsPlainDisk() ? static_cast<const PlainDisk*>(disk) : nullptr;
        return plain ? plain->schemeByte3 : 0;
    }
    const TableEntry* entry = Entry();
    return entry ? entry->raw.type : 0;
}

uint32_t Holder::GetRestoreCode() const {
    const TableEntry* entry = Entry();
    return entry ? entry->restoreCode : 0;
}

Computer* Holder::GetComputer() const { return disk ? disk->GetComputer() : nullptr; }

void Holder::AttachVolume(VolHandler* handler) {
    // The old handler is released before the new one is stored, so attaching the handler already
    // held needs a further reference from the caller.
    if (handler_) handler_->Release();
    handler_ = handler;
    if (handler_) Common::DropError(handler_->SetOwnerId(GetId()));  // the handler only records it
}

// ---- table holders -----------------------------------------------------

TableHolder::TableHolder(Disk* d, uint64_t s, uint8_t i, TableHolder* p) : Holder(d, s, 1, i, p) {}

// The copy has no parent and its entries point to no holders; whoever copies a tree must link both
// afterwards.
TableHolder::TableHolder(const TableHolder& other, Disk* target)
    : Holder(target, other.start, other.length, other.index, nullptr), entriesValid(other.entriesValid) {
    stateFlags = other.stateFlags;
    for (int i = 0; i < 4; ++i) {
        entries[i] = other.entries[i];
        entries[i].holder = nullptr;
    }
}

uint32_t TableHolder::GetNumber(int scheme) const {
    return scheme == 0 && IsPrimary() ? uint32_t(index) + 1 : 0;
}

// ---- partition holders -------------------------------------------------

PartitionHolder::PartitionHolder(Disk* d, uint64_t s, uint64_t count, uint8_t i, TableHolder* p, uint32_t id)
    : Holder(d, s, count, i, p), id_(id) {
    FinishConstruction();
}

PartitionHolder::PartitionHolder(const PartitionHolder& other, Disk* target, TableHolder* p)
    : Holder(target, other.start, other.length, other.index, p) {
    stateFlags = other.stateFlags;
    lockState = other.lockState;
    if (target == other.disk) {
        // Set before AttachVolume below, which passes GetId() on to the handler.
        id_ = other.id_;
        fileSystemCode = other.fileSystemCode;
        if (VolHandler* handler = other.GetVolume()) {
            handler->AddRef();
            AttachVolume(handler);
        }
    } else {
        id_ = NextObjectId();
    }
    const uint8_t letter = other.GetLetter();
    // This clears every letter slot, so the copied letter can only be stored after it.
    FinishConstruction();
    viewLetters_[kCurrentView] = letter;
}

PartitionHolder::~PartitionHolder() { delete userData; }

UserHolderData* GetUserData(const Holder* holder) {
    if (!holder || !holder->IsPartition()) return nullptr;
    return static_cast<const PartitionHolder*>(holder)->userData;
}

void PartitionHolder::FinishConstruction() {
    // By default the data is one piece that covers the whole range; SetLocations can replace it.
    if (disk) {
        VolumeLocation location;
        location.diskNumber = uint32_t(disk->GetNumber());
        location.firstSector = start;
        location.sectorCount = length;
        locations_.assign(1, location);
    }
    // ResetViews covers views 0 to 7 only, so the current slot, number 8, has to be initialised
    // here.
    viewLetters_[kCurrentView] = kNoLetter;
    viewValues_[kCurrentView] = 0;
    ResetViews();
    viewLetters_[kCurrentView] = kNoLetter;
    viewValues_[kCurrentView] = 0;
    // ResetViews leaves all three numbers at kUnnumbered; a new partition starts with 0 in scheme
    // 0.
    numbers_[0] = 0;
}

Holder* PartitionHolder::Clone() const {
    // The constructor resets letters, values and numbers, so they are copied after it. The
    // parent's entry still points to the original, and userData stays null in the copy because
    // each holder deletes its own.
    auto* copy = new PartitionHolder(disk, start, length, index, parent, id_);
    copy->stateFlags = stateFlags;
    copy->lockState = lockState;
    copy->locations_ = locations_;
    std::memcpy(copy->viewLetters_, viewLetters_, sizeof viewLetters_);
    std::memcpy(copy->viewValues_, viewValues_, sizeof viewValues_);
    std::memcpy(copy->numbers_, numbers_, sizeof numbers_);
    if (VolHandler* handler = GetVolume()) {
        handler->AddRef();
        copy->AttachVolume(handler);
    }
    return copy;
}

void PartitionHolder::SetId(uint32_t id) {
    id_ = id;
    if (VolHandler* handler = GetVolume()) Common::DropError(handler->SetOwnerId(id));  // only recorded
}

void PartitionHolder::ResetViews() {
    for (int v = 0; v < 8; ++v) {
        viewLetters_[v] = kNoLetter;
        viewValues_[v] = 0;
    }
    for (uint32_t& n : numbers_) n = kUnnumbered;
}

int PartitionHolder::ResolveView(int view) const {
    // Views 0 to 7 stand for themselves. View 8 becomes the computer's view, so with currentView 2
    // it reads slot 2; without a computer, or with kOpenNoViews, it reads slot 8.
    if (view < kCurrentView) return view;
    const Computer* computer = GetComputer();
    if (computer && !(computer->openFlags & kOpenNoViews)) return int(computer->currentView & 7);
    return kCurrentView;
}

uint8_t PartitionHolder::GetViewLetter(int view) const {
    const int resolved = ResolveView(view);
    if (resolved > 7 && savedLetter) return savedLetter;
    return viewLetters_[resolved];
}

uint32_t PartitionHolder::GetViewValue(int view) const { return viewValues_[ResolveView(view)]; }

void PartitionHolder::SetViewLetter(int view, uint8_t letter, uint32_t value) {
    // The view is not resolved here: 8 writes the current slot itself, even while reads of view 8
    // are redirected.
    if (view < 0 || view >= kViewCount) return;
    viewLetters_[view] = letter;
    viewValues_[view] = value;
}

void PartitionHolder::AssignViewLetter(int view, uint8_t& counter, uint32_t value) {
    if (view < 0 || view >= kViewCount) return;
    const uint8_t lastLetter = view == 0 ? 'X' : 'Z';
    // With view 0 and the counter at 'X', the partition gets X and the counter moves to 'Y'; the
    // next partition gets no letter and the counter stays.
    if (counter <= lastLetter) {
        viewLetters_[view] = counter++;
    } else {
        viewLetters_[view] = kNoLetter;
    }
    viewValues_[view] = value;
}

void PartitionHolder::NumberFromCounter(int scheme, uint32_t* counters) {
    if (scheme < 0 || scheme >= 3) return;
    numbers_[scheme] = counters[scheme]++;
}

// Fills slot 8 only, so GetViewLetter can go on returning another letter while the computer's
// views are in use.
void PartitionHolder::SetLetter(uint8_t letter) {
    viewLetters_[kCurrentView] = letter;
    viewValues_[kCurrentView] = 0;
}

}  // namespace Engine
