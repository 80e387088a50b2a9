// The place browser: finds the hidden backup partition of a computer through
// the numbered command interface and hands it out as a backup place, which
// can select its partition and open its file system.
//
// A partition is the hidden backup partition when its partition type is
// 0xBC and its volume label is exactly "CORVANE KV" (ten characters, case
// and blanks included).  Everything here only looks: each walk runs inside
// a `DaSession`, so the command interface's selection is the same after a
// call as before it (`SelectPlacePartition` excepted, which exists to
// change it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "operations/operation_interfaces.h"
#include "processor/object.h"
#include "processor/string.h"

class rio_dir;

namespace DaProcessor {

constexpr uint8_t kKvtPartitionType = 0xBC;
extern const char16_t kKvtVolumeLabel[];   // "CORVANE KV"

// Saves the command interface's selection on construction and restores it
// on destruction: the computer (and its archive point on an archive
// computer), disk, walk words, holder, answer mode, numbering scheme and
// letter view.
class DaSession {
public:
    DaSession();
    ~DaSession();
    DaSession(const DaSession&) = delete;
    DaSession& operator=(const DaSession&) = delete;
};

// The selected partition's volume label (query 75), empty when it has none.
void DaVolumeLabel(Processor::String& label);

// True when the partition (0: the one selected now) is the hidden backup
// partition.  The selection is left as it was.
bool IsKvtPlace(uint32_t partitionId);

// Six words locating a place, kept for callers that give them.
struct PlaceLocation {
    uint32_t words[6] = {};
};

// Holds the opened file system of a place; shared by a place and its
// clones, so the file system is opened once and closed with the last of
// them.
class PlaceDir : public Processor::RefObject {
public:
    PlaceDir();
    ~PlaceDir() override;
    rio_dir* root = nullptr;   // owned
};

class BackupPlace : public Processor::BrowserItem {
public:
    static constexpr uint32_t kInterfaceId = 0x9D248210;
    using Bases = Processor::InterfaceBases<Processor::BrowserItem>;

    enum Kind : uint32_t { kPartitionPlace = 0 };

    BackupPlace(uint32_t partitionId, const PlaceLocation* location);

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

    // A new place for the same partition, sharing this place's directory.
    Processor::AutoRef<Processor::BrowserItem> Clone() override;
    // 1 when `other` is a backup place of the same name and partition.
    int32_t CompareTo(Processor::Interface* other) override;

    // The root of the partition's file system (owned by the place's
    // directory, valid while a place bound to it lives); opened on the first
    // call; null when it cannot be opened.
    rio_dir* GetRootDir();
    // Makes the place's partition the command interface's current partition.
    bool SelectPlacePartition();

    uint32_t GetKind() const { return kind_; }
    const Processor::String& GetName() const { return name_; }
    uint32_t GetPartitionId() const { return partitionId_; }
    const PlaceLocation* GetLocation() const { return location_.get(); }

private:
    BackupPlace(const BackupPlace& source);

    uint32_t kind_ = kPartitionPlace;
    Processor::String name_;
    uint32_t partitionId_ = 0;
    Processor::AutoRef<PlaceDir> placeDir_;
    std::unique_ptr<PlaceLocation> location_;
};

// Lists the backup places of one computer; browses once, on first demand.
class PlaceBrowser : public Processor::Browser {
public:
    // `computerHandle`: an engine object whose computer is browsed; 0 for
    // the local computer.
    explicit PlaceBrowser(uint32_t computerHandle = 0);

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

    // The browser's own operations, in slot order after the interface's
    // (slot 0, which answers null).  The slots without a use here keep their
    // places so that every later operation keeps its slot.
    // Slot 1: appends a new place with a copy of `location`.
    virtual void AddPlace(uint32_t partitionId, const PlaceLocation& location);
    // Slot 2: appends a new place without a location.
    virtual void AddPlace(uint32_t partitionId);
    // Slot 3: no effect.
    virtual void UnusedSlot3() {}
    // Slot 4: removes the first listed place that compares equal to `item`.
    virtual void RemovePlace(Processor::Interface* item);
    // Slot 5: whether an iterator exists and is valid (browses first).
    virtual bool HasPlaces();
    // Slots 6 and 7: queries that answer false.
    virtual bool UnusedQuery6() { return false; }
    virtual bool UnusedQuery7() { return false; }
    // Slot 8: null when the browse found nothing; else an iterator over a
    // copy of the list.
    virtual std::unique_ptr<Processor::Browser::Iterator> CreateIterator(uint32_t unused = 0);
    // Slot 9: no effect.
    virtual void UnusedSlot9() {}
    // Slot 10: browses on the first call only (whatever the outcome);
    // answers whether the list is not empty.
    virtual bool EnsureBrowsed();

    size_t PlaceCount() const { return places_.size(); }

private:
    bool Browse();

    std::vector<Processor::AutoRef<BackupPlace>> places_;
    uint32_t computerHandle_ = 0;
    bool browsed_ = false;
};

// The first backup place of the computer (0: the local one) that passes the
// hidden-partition test again; null when none.
Processor::AutoRef<BackupPlace> FindKvtPlace(uint32_t computerHandle = 0);
// The first backup place of the computer, not tested again; null when none.
Processor::AutoRef<BackupPlace> FirstPlace(uint32_t computerHandle = 0);

}  // namespace DaProcessor
