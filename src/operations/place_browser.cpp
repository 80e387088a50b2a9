/*
 * Finds a computer's hidden backup partitions by walking its holders through the command port, and
 * wraps each match in a place. The port has one current selection shared by all this code, so
 * walks and tests run inside a `DaSession`, whose destructor puts the selection back. A browser
 * fills its list when an iterator is first asked for and hands out iterators over copies. The
 * searches at the end use a temporary browser and return a clone, which outlives it.
 */
#include "operations/place_browser.h"

#include "common/message_catalog.h"
#include "file/file_object.h"
#include "operations/da_port.h"
#include "processor/log.h"
#include "processor/variant.h"

namespace DaProcessor {

const char16_t kKvtVolumeLabel[] = u"CORVANE KV";

namespace {

constexpr int32_t kLogLevelError = 4;
constexpr uint16_t kInternalErrorCategory = 11;
constexpr uint16_t kComputerNotOpenedNumber = 508;
constexpr uint32_t kInternalErrorPattern = 943;   // "Internal error: {0} {1, choice, 0#|0<({2})}"

// The settings a session saves after its marker, in this order.
constexpr int32_t kSessionSettings[] = {
    DaCode::kComputer, DaCode::kDisk,     DaCode::kWalkWord,         DaCode::kHolder,
    DaCode::kOriginal, DaCode::kNumberingScheme, DaCode::kLetterView,
};

// The engine's 64-bit form of a 32-bit handle: sign-extended.
uint64_t SignExtended(uint32_t handle) { return uint64_t(int64_t(int32_t(handle))); }

bool IsKvtLabel(const Processor::String& label) { return label == Processor::String(kKvtVolumeLabel); }

// The selected holder passes the hidden-partition test.
bool SelectedIsKvt(DaCommandPort& port) {
    // The type is tested first, so the label is read only for partitions of the right type.
    if (port.Query(DaCode::kType) != kKvtPartitionType) return false;
    Processor::String label;
    DaVolumeLabel(label);
    return IsKvtLabel(label);
}

void LogComputerNotOpened() {
    const char16_t* pattern = Common::MessageText(kInternalErrorPattern);
    // Argument 1 is 0, which picks the empty branch of the pattern's choice, so {2} is never
    // reached and two arguments are enough.
    const Processor::Variant arguments[] = {
        Processor::Variant(u"Computer was not opened!"),
        Processor::Variant(int32_t(0)),
    };
    Processor::LogFormatted(kLogLevelError, kInternalErrorCategory, kComputerNotOpenedNumber,
                            Processor::String(pattern), arguments, 2);
}

// Walks a copy of a browser's list, so later changes of the list do not
// reach it.
class PlaceIterator : public Processor::Browser::Iterator {
public:
    explicit PlaceIterator(std::vector<Processor::AutoRef<BackupPlace>> places) : places_(std::move(places)) {}

    bool Prev() override {
        if (position_ == 0) return false;
        --position_;
        return true;
    }
    bool Next() override {
        // The position stops one past the last place: with two places it goes 0, 1, 2 and stays at
        // 2, so a Prev from there returns to the last one.
        if (position_ < places_.size()) ++position_;
        return IsValid();
    }
    bool IsValid() override { return position_ < places_.size(); }
    Processor::AutoRef<Processor::BrowserItem> CurrentItem() override {
        if (!IsValid()) return Processor::AutoRef<Processor::BrowserItem>();
        return Processor::AutoRef<Processor::BrowserItem>(places_[position_]);
    }

private:
    std::vector<Processor::AutoRef<BackupPlace>> places_;
    size_t position_ = 0;
};

// The clone of the iterator's current place as a backup place; null when
// the item is none.
Processor::AutoRef<BackupPlace> CurrentClone(Processor::Browser::Iterator& iterator) {
    Processor::AutoRef<Processor::BrowserItem> item = iterator.CurrentItem();
    if (!item) return Processor::AutoRef<BackupPlace>();
    Processor::AutoRef<Processor::BrowserItem> clone = item->Clone();
    return Processor::QueryInterfaceAs<BackupPlace>(clone);
}

}  // namespace

// ---- session and tests --------------------------------------------------------

DaSession::DaSession() {
    DaCommandPort& port = CurrentDaPort();
    // The marker goes first because the destructor pops back to it; that covers the settings
    // pushed after it, with or without the archive point.
    port.Command(DaCode::kPush, DaCode::kRestoreMarker);
    if (port.Query(DaCode::kIsArchiveComputer) != 0) port.Command(DaCode::kPush, DaCode::kArchivePoint);
    for (int32_t setting : kSessionSettings) port.Command(DaCode::kPush, uint64_t(setting));
}

DaSession::~DaSession() { CurrentDaPort().Command(DaCode::kPop, DaCode::kRestoreMarker); }

void DaVolumeLabel(Processor::String& label) {
    const uint64_t address = CurrentDaPort().Query(DaCode::kLabel);
    label = Processor::String(reinterpret_cast<const char16_t*>(uintptr_t(address)));
}

bool IsKvtPlace(uint32_t partitionId) {
    // The session must open before the partition is selected, or it would save the new selection
    // instead of the caller's. It closes only after the return value is computed, so the test
    // still sees the chosen partition.
    DaSession session;
    DaCommandPort& port = CurrentDaPort();
    if (partitionId != 0) port.Command(DaCode::kId, partitionId);
    return SelectedIsKvt(port);
}

// ---- places ------------------------------------------------------------------------

PlaceDir::PlaceDir() = default;

// Defined here because the header only forward-declares `rio_dir`. A place that was never opened
// leaves `root` null, and deleting null does nothing.
PlaceDir::~PlaceDir() { delete root; }

BackupPlace::BackupPlace(uint32_t partitionId, const PlaceLocation* location)
    : partitionId_(partitionId), placeDir_(Processor::MakeRef<PlaceDir>()) {
    if (location) location_ = std::make_unique<PlaceLocation>(*location);
}

// The reference-counting base is default-constructed, not copied from the source. The directory is
// shared, while the location has a single owner and so is duplicated.
BackupPlace::BackupPlace(const BackupPlace& source)
    : Processor::RefObject(),
      kind_(source.kind_),
      name_(source.name_),
      partitionId_(source.partitionId_),
      placeDir_(source.placeDir_) {
    if (source.location_) location_ = std::make_unique<PlaceLocation>(*source.location_);
}

void BackupPlace::QueryInterface(Processor::InterfaceEntry& out, uint32_t id) {
    if (!Processor::AnswerInterface<BackupPlace>(this, id, out)) out = Processor::InterfaceEntry();
}

Processor::MetaClass* BackupPlace::GetMetaClass() { return Processor::InterfaceMetaClass<BackupPlace>::Instance(); }

Processor::AutoRef<Processor::BrowserItem> BackupPlace::Clone() {
    return Processor::AutoRef<Processor::BrowserItem>(new BackupPlace(*this));
}

// An equality test, not an ordering: 1 for a match, 0 for anything else, including null and
// objects that are not backup places. Locations are not compared, so two places for one partition
// with different location words are still equal.
int32_t BackupPlace::CompareTo(Processor::Interface* other) {
    if (!other) return 0;
    Processor::InterfaceEntry entry;
    other->QueryInterface(entry, kInterfaceId);
    Processor::AutoRef<BackupPlace> place(static_cast<BackupPlace*>(entry.Detach()));
    if (!place) return 0;
    const bool same = place->name_ == name_ && place->kind_ == kPartitionPlace && kind_ == kPartitionPlace &&
                      place->partitionId_ == partitionId_;
    return same ? 1 : 0;
}

rio_dir* BackupPlace::GetRootDir() {
    PlaceDir& dir = *placeDir_;   // a broken connection raises the null-reference error
    // Only a successful open is kept; after a null answer the next call tries again.
    if (!dir.root) dir.root = CurrentDaPort().OpenPlaceFileSystem(partitionId_);
    return dir.root;
}

bool BackupPlace::SelectPlacePartition() {
    CurrentDaPort().Command(DaCode::kId, partitionId_);
    return true;
}

// ---- browser -------------------------------------------------------------------------

PlaceBrowser::PlaceBrowser(uint32_t computerHandle) : computerHandle_(computerHandle) {}

void PlaceBrowser::QueryInterface(Processor::InterfaceEntry& out, uint32_t id) {
    if (!Processor::AnswerInterface<Processor::Browser>(this, id, out)) out = Processor::InterfaceEntry();
}

Processor::MetaClass* PlaceBrowser::GetMetaClass() {
    return Processor::InterfaceMetaClass<Processor::Browser>::Instance();
}

// Adding neither browses nor checks for duplicates. Places added before the first browse stay
// ahead of those it finds, and a partition both added and found is listed twice.
void PlaceBrowser::AddPlace(uint32_t partitionId, const PlaceLocation& location) {
    places_.push_back(Processor::MakeRef<BackupPlace>(partitionId, &location));
}

void PlaceBrowser::AddPlace(uint32_t partitionId) {
    places_.push_back(Processor::MakeRef<BackupPlace>(partitionId, nullptr));
}

void PlaceBrowser::RemovePlace(Processor::Interface* item) {
    for (auto it = places_.begin(); it != places_.end(); ++it) {
        // Erasing invalidates the loop's iterator, so the method returns at once; further equal
        // places stay listed.
        if ((*it)->CompareTo(item) == 1) {
            places_.erase(it);
            return;
        }
    }
}

bool PlaceBrowser::HasPlaces() {
    std::unique_ptr<Processor::Browser::Iterator> iterator = CreateIterator();
    return iterator && iterator->IsValid();
}

std::unique_ptr<Processor::Browser::Iterator> PlaceBrowser::CreateIterator(uint32_t) {
    if (!EnsureBrowsed()) return nullptr;
    // The iterator holds its own references, so a place removed from the browser during a walk
    // stays alive for that walk.
    return std::make_unique<PlaceIterator>(places_);
}

bool PlaceBrowser::EnsureBrowsed() {
    if (!browsed_) {
        browsed_ = true;
        // A failed browse has logged its reason; the list stays empty and is
        // never browsed again.
        Browse();
    }
    // Places added by hand count too, so this can be true even after a failed browse.
    return !places_.empty();
}

bool PlaceBrowser::Browse() {
    DaSession session;
    DaCommandPort& port = CurrentDaPort();
    // A second marker inside the session's own. Both exits pop it, so the session's destructor
    // then pops back to the marker it pushed itself.
    port.Command(DaCode::kPush, DaCode::kRestoreMarker);
    if (computerHandle_ != 0) {
        // The engine expects the widened form: 0x80000001 is sent as 0xFFFFFFFF80000001, while
        // 0x00000005 stays 5.
        port.Command(DaCode::kComputerOf, SignExtended(computerHandle_));
    } else {
        port.Command(DaCode::kSelectLocalComputer, 0);
    }
    const uint64_t computerId = port.Query(DaCode::kComputer);
    // The result of the selection is read back from the port: a computer id of 0 means that none
    // was opened.
    if (computerId == 0) {
        LogComputerNotOpened();
        port.Command(DaCode::kPop, DaCode::kRestoreMarker);
        return false;
    }
    // The walk's computer, word and cursor are set before the first step, so nothing left by an
    // earlier walk decides where this one starts.
    port.Command(DaCode::kWalkComputer, computerId);
    port.Command(DaCode::kWalkWord, 0);
    port.Command(DaCode::kHolderCursor, 0);
    for (;;) {
        port.Command(DaCode::kNextHolderOfComputer, 0);
        if (port.Query(DaCode::kHolder) == 0) break;
        if (port.Query(DaCode::kIsPartition) == 0 || port.Query(DaCode::kType) != kKvtPartitionType) continue;
        // When the open flags ask for it, the check runs before the label is read, and only for
        // partitions whose type already matched.
        if (port.OpenFlags() & kDaOpenFastCheckLabels) port.Command(DaCode::kFastCheck, 0);
        Processor::String label;
        DaVolumeLabel(label);
        if (IsKvtLabel(label)) AddPlace(uint32_t(port.Query(DaCode::kId)));
    }
    port.Command(DaCode::kPop, DaCode::kRestoreMarker);
    return true;
}

// ---- searches --------------------------------------------------------------------------

Processor::AutoRef<BackupPlace> FindKvtPlace(uint32_t computerHandle) {
    Processor::AutoRef<PlaceBrowser> browser = Processor::MakeRef<PlaceBrowser>(computerHandle);
    std::unique_ptr<Processor::Browser::Iterator> iterator = browser->CreateIterator();
    if (!iterator) return Processor::AutoRef<BackupPlace>();
    for (; iterator->IsValid(); iterator->Next()) {
        Processor::AutoRef<BackupPlace> place = CurrentClone(*iterator);
        // The list holds what the browse saw, so type and label are read again here. The test
        // opens its own session and leaves the selection unchanged between rounds.
        if (place && IsKvtPlace(place->GetPartitionId())) return place;
    }
    return Processor::AutoRef<BackupPlace>();
}

Processor::AutoRef<BackupPlace> FirstPlace(uint32_t computerHandle) {
    Processor::AutoRef<PlaceBrowser> browser = Processor::MakeRef<PlaceBrowser>(computerHandle);
    std::unique_ptr<Processor::Browser::Iterator> iterator = browser->CreateIterator();
    // An empty list gives a null iterator, so the pointer is tested before it is used.
    if (!iterator || !iterator->IsValid()) return Processor::AutoRef<BackupPlace>();
    return CurrentClone(*iterator);
}

}  // namespace DaProcessor
