// Computers of the object model: the root of one machine's disks.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "engine/change_notes.h"
#include "engine/disk.h"
#include "engine/intrusive_list.h"
#include "fdisk/stage.h"

namespace Engine {

class VolHandler;
class DiskEasyVol;

enum OpenFlag : uint32_t {
    kOpenKeepLetters = 0x2,       // keep the letter masks in step with partition marks
    kOpenPlatformVolumes = 0x8,   // the platform reports volumes: matching refresh
    kOpenEasyVolDisk = 0x10,      // create the pseudo-disk; BIOS disks in list order
    kOpenNoViews = 0x20,          // letters are read under view 8
    kOpenOrderDisks = 0x40,       // keep disks ordered on insertion
    kOpenDynamicRootStub = 0x800,  // a dynamic disk's root table gets the placeholder handler
    kOpenRestoreVolumes = 0x1000,
    kOpenGptRootStub = 0x8000,     // a GPT disk's root table gets the placeholder handler
    kOpenRecheckTables = 0x20000,
};

enum ChangeFlag : uint32_t {
    kDisksChanged = 0x1,
    kVolumesChanged = 0x2,
};

class Computer : public Fdisk::OldEngineComputer {
public:
    Computer();
    ~Computer() override;
    Computer(const Computer&) = delete;
    Computer& operator=(const Computer&) = delete;

    // Unlinks the computer from the computer list and deletes it.
    virtual void Close();
    virtual bool HasLiveTables() const { return true; }
    virtual bool IsStatic() const { return false; }
    virtual bool IsOnline() const { return false; }
    bool IsEmulated() const override { return false; }
    virtual VolHandler* CreateVolHandler() { return nullptr; }
    virtual bool RescanDisks(uint32_t /*openFlags*/) { return false; }
    // Matches the platform's volumes with the model; true when anything
    // changed.
    virtual bool RefreshVolumes() { return false; }
    virtual Common::Error StartPlatform(uint32_t /*openFlags*/) { return Common::Error(); }
    virtual Common::Error StopPlatform() { return Common::Error(); }
    virtual Common::Error SbGetDiskCnt(uint32_t& count);
    virtual Common::Error SbOpenDisk(uint32_t driveNumber, Disk*& disk);
    virtual Common::Error SbGetFreeLetters(uint32_t& mask);
    // The platform volume that holds `path` (0: none), and its handler (one
    // reference for the caller; success without a handler when there is no
    // volume to open there).
    virtual Common::Error SbGetVolumeByPath(const std::u16string& path, uint32_t& volume);
    virtual Common::Error SbOpenVolume(uint32_t volume, VolHandler*& handler);
    // The number of platform volumes (numbered from 1).
    virtual Common::Error SbGetVolumeCnt(uint32_t& count);

    // Tell the platform, and through it the engine, that something changed.
    // Without a platform the change is noted here and the client told.
    virtual Common::Error NotifyDisksChanged();
    virtual Common::Error NotifyVolumesChanged();
    virtual Common::Error NotifyDiskRangeChanged(uint32_t device, uint64_t start, uint64_t length);
    virtual Common::Error NotifyDiskChanged(uint32_t device);
    virtual Common::Error NotifyVolumeChanged(uint32_t volume);
    // A new pseudo-disk for the platform's easy volumes, owned by this
    // computer (not yet in its disk list).
    virtual DiskEasyVol* CreateEasyVolDisk();
    // The machine this program runs on (the platform's local computer).
    virtual bool IsLocal() const { return false; }
    // Whether `key` names another machine than this one; every computer of
    // this program answers true to a non-null key.
    virtual bool KeyMismatch(const void* key) const { return key != nullptr; }

    void NoteDisksChanged() { changeFlags |= kDisksChanged; }
    void NoteVolumesChanged() { changeFlags |= kVolumesChanged; }
    void NoteDiskRangeChanged(uint32_t device, uint64_t start, uint64_t length) {
        AddDiskChangeNote(changeNotes, device, start, length);
    }
    // The whole-drive marker: start 0, length 1.
    void NoteDiskChanged(uint32_t device) { AddDiskChangeNote(changeNotes, device, 0, 1); }
    void NoteVolumeChanged(uint32_t volume) { AddVolumeChangeNote(changeNotes, volume); }

    ListLinks<Computer> links;
    DiskList disks;
    ChangeNoteList changeNotes;
    Common::Error lastError;
    uint32_t savedFreeLetters = 0;
    uint32_t freeLetters = 0;  // bit 0 'C' .. bit 23 'Z'
    int32_t number;
    uint8_t stateBytes[2] = {0, 0};
    uint32_t currentView = 7;
    uint32_t openFlags = 0;
    uint32_t clientWord = 0;
    uint32_t changeFlags = 0;
    bool canCreate = false;
    DiskEasyVol* pseudoDisk = nullptr;  // in the disk list, always its last element
};

using ComputerList = IntrusiveList<Computer, &Computer::links>;
ComputerList& GetComputerList();

class PlainComputer : public Computer {
public:
    PlainComputer() = default;
    ~PlainComputer() override;

    // Registers the computer and, unless static, runs its first rescan and
    // table read.
    void Init(uint32_t openFlags);
    void Close() override;

    // The disk rescan: removed drives closed, new drives opened and inserted
    // (drives marked 0xDA 0xBE at byte 508 stay out); true when one was added.
    bool CommonDiskRescan(uint32_t openFlags);
    bool IsOnline() const override { return online != 0; }
    // With kOpenPlatformVolumes: the platform's volumes matched to the
    // partitions by number and extents (volume_refresh.cpp); otherwise the
    // plain refresh.
    // With a pseudo-disk, the engine core's GPT and dynamic volumes are
    // refreshed first and the pseudo-disk's visible list follows its
    // platform list afterwards.
    bool RefreshVolumes() override;
    bool MatchingVolumeRefresh();
    // Without platform volume numbers: every partition gets a handler, and
    // handlers and partitions agree on their letters.  Always false.
    bool PlainVolumeRefresh();

    uint32_t startupStage = 0;

private:
    uint32_t ReadFreeLetters();

public:
    uint8_t online = 1;
    // The engine core's twin (its stage and computer ids; 0: none).
    uint32_t coreStageId = 0;
    uint32_t coreComputerId = 0;
};

// The computer of the local machine, whatever its platform.
class LocalComputer : public PlainComputer {
public:
    LocalComputer() = default;
    ~LocalComputer() override = default;
    bool RescanDisks(uint32_t openFlags) override { return CommonDiskRescan(openFlags); }
    bool IsLocal() const override { return true; }
};

// The local computer, made by the platform's factory and initialised with
// `openFlags` when there is none yet; none when it cannot be made.
using LocalComputerFactory = PlainComputer* (*)();
void SetLocalComputerFactory(LocalComputerFactory factory);
PlainComputer* EnsurePlainComputer(uint32_t openFlags);

// The free-letter masks of every computer taken as the baseline (with the
// id mark), and put back (with the id rewind).
void SaveFreeLetters();
void RestoreFreeLetters();

// Plain functions over computers and disks.
Computer* NextComputer(Computer* computer);
Computer* FindComputer(int32_t number);
Disk* NextDisk(Disk* disk);
Disk* FindDiskByNumber(int32_t number);
Disk* FindDiskByDevice(Computer* computer, uint32_t device);
Disk* FindDiskByBiosNumber(Computer* computer, uint8_t bios);
// The computer a client object's key names: `fallback` for a null key.
Computer* FindComputerOfObject(const void* key, Computer* fallback);
bool IsLocalComputer(const Computer* computer);
// The BIOS 0x80 disk of a BIOS-visible disk's computer.
Disk* GetBootDisk(Disk* disk);
// Gives the disk a new random NT signature when its own is in use by
// another disk of its computer (or 0): 1 when it was unique, 0 when the
// disk is write-protected, else whether the new signature was written.
// `signature` gets the disk's signature (the new one after a write).
int EnsureUniqueSignature(PlainDisk* disk, uint32_t& signature);
Holder* NextHolder(Holder* holder, Computer* computer);
Holder* FindHolder(uint32_t id);
uint8_t ChooseDriveLetter(uint32_t* mask, uint8_t wanted);
uint8_t FirstFreeLetter(uint32_t mask);

}  // namespace Engine
