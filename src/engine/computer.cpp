// Runs the life of the computers in the global list, fills their disk lists and finds computers,
// disks and holders by walking the nested lists. PlainComputer::Init registers a computer and
// starts the first change processing; CommonDiskRescan adds new drives to it, and Close takes
// everything down and deletes the object. The base Computer supplies the answers of a machine
// without a platform. EnsurePlainComputer needs the factory to be set first.
#define WZT_SOURCE_ID 0x00E01021
#include "engine/computer.h"

#include <new>
#include <vector>

#include "engine/bridge/core_twin.h"
#include "engine/callbacks.h"
#include "engine/change_notice.h"
#include "engine/locks.h"
#include "engine/mbr_sector.h"
#include "engine/disk_order.h"
#include "engine/easy_vol.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/mbr_records.h"
#include "engine/table_changes.h"
#include "engine/vol_handler.h"

namespace Engine {

// ---- computers ---------------------------------------------------------

Computer::Computer() : number(TakeComputerNumber()) {}

Computer::~Computer() {
    changeNotes.DeleteAll();
    disks.DeleteAll();
}

// Ends with `delete this`, so the computer must come from new and no pointer to it may be used
// afterwards.
void Computer::Close() {
    if (!IsStatic()) {
        for (Disk* disk = disks.First(); disk; disk = DiskList::Next(disk))
            if (disk->IsPlainDisk()) static_cast<PlainDisk*>(disk)->FreeAllTables();
    }
    GetComputerList().Unlink(this);
    delete this;
}

// The two counts answer with an error here, whereas the other Sb defaults succeed with a null or
// zero result. A caller therefore has to check the output as well as the error.
Common::Error Computer::SbGetDiskCnt(uint32_t& count) {
    count = 0;
    return EngineError(WZT_SITE(1), kErrBaseDiskCount);
}

Common::Error Computer::SbOpenDisk(uint32_t, Disk*& disk) {
    disk = nullptr;
    return Common::Error();
}

Common::Error Computer::SbGetFreeLetters(uint32_t& mask) {
    mask = 0;
    return Common::Error();
}

Common::Error Computer::SbGetVolumeByPath(const std::u16string&, uint32_t& volume) {
    volume = 0;
    return Common::Error();
}

Common::Error Computer::SbGetVolumeCnt(uint32_t& count) {
    count = 0;
    return EngineError(WZT_SITE(2), kErrBaseVolumeCount);
}

Common::Error Computer::SbOpenVolume(uint32_t, VolHandler*& handler) {
    handler = nullptr;
    return Common::Error();
}

Common::Error Computer::NotifyDisksChanged() {
    // The change is recorded before the hook can run, so a client that reacts inside the hook
    // already finds it. The other Notify methods keep this order.
    NoteDisksChanged();
    NoteEngineChange();
    return Common::Error();
}

Common::Error Computer::NotifyVolumesChanged() {
    NoteVolumesChanged();
    NoteEngineChange();
    return Common::Error();
}

Common::Error Computer::NotifyDiskRangeChanged(uint32_t device, uint64_t start, uint64_t length) {
    NoteDiskRangeChanged(device, start, length);
    NoteEngineChange();
    return Common::Error();
}

Common::Error Computer::NotifyDiskChanged(uint32_t device) {
    NoteDiskChanged(device);
    NoteEngineChange();
    return Common::Error();
}

Common::Error Computer::NotifyVolumeChanged(uint32_t volume) {
    NoteVolumeChanged(volume);
    NoteEngineChange();
    return Common::Error();
}

// A failed allocation gives null, which CommonDiskRescan treats as having no pseudo-disk.
DiskEasyVol* Computer::CreateEasyVolDisk() { return new (std::nothrow) DiskEasyVol(this); }

// ---- plain computers ---------------------------------------------------

PlainComputer::~PlainComputer() {
    // Covers a computer deleted without Close; the comparison leaves another computer's
    // registration alone.
    if (GetPlainComputer() == this) SetPlainComputer(nullptr);
}

void PlainComputer::Init(uint32_t flags) {
    SetPlainComputer(this);
    openFlags = flags;
    CreateCoreTwin(*this);
    GetComputerList().Append(this);
    if (!IsStatic()) {
        // Both flags are set by hand so that the first pass treats disks and volumes alike as
        // changed.
        changeFlags |= kDisksChanged | kVolumesChanged;
        ProcessChangeNotes(*this, flags);
    }
}

namespace {

// Lets go of the volumes of a table tree's holders.
void DetachTreeVolumes(Holder* holder) {
    // Entries without a holder end the recursion here; holders that are not tables are its leaves.
    if (!holder) return;
    holder->DetachVolume();
    if (!holder->IsTable()) return;
    for (TableEntry& entry : static_cast<TableHolder*>(holder)->entries) DetachTreeVolumes(entry.holder);
}

}  // namespace

// The order matters: volumes let go first, then the devices close, then the core twin and the
// platform end, and only then does the base class free the tables and delete the object.
void PlainComputer::Close() {
    for (Disk* disk = disks.First(); disk; disk = DiskList::Next(disk)) {
        // The pseudo-disk is left to the destructor, which deletes it with the rest of the list.
        if (disk->IsEasyVolDisk()) continue;
        if (!IsStatic()) {
            for (Holder* holder = disk->holders.First(); holder; holder = HolderList::Next(holder))
                holder->DetachVolume();
            // The saved tree's partitions hold the same volumes: they must
            // let go now too, or the volumes' platform handles would be
            // closed only when the tables are freed, after the platform
            // has ended.
            if (disk->IsPlainDisk()) DetachTreeVolumes(static_cast<PlainDisk*>(disk)->savedRoot);
        }
        Common::DropError(disk->CloseDevice());  // closing goes on for every disk
    }
    ReleaseCoreTwin(*this);
    Common::DropError(StopPlatform());  // nothing is left to report it to
    if (GetPlainComputer() == this) SetPlainComputer(nullptr);
    Computer::Close();
}

bool PlainComputer::CommonDiskRescan(uint32_t flags) {
    if (startupStage == 0 && !StartPlatform(flags).IsEmpty()) return false;
    // The base StartPlatform succeeds without raising the stage, so a successful start alone does
    // not allow a scan.
    if (startupStage < 3) return false;
    for (Disk* disk = disks.First(); disk; disk = DiskList::Next(disk)) {
        if (!disk->IsRemoved()) continue;
        Common::DropError(disk->CloseDevice());  // the drive is gone either way
        // The state is read and written back under the lock, so that a bit set by another holder
        // of the lock in between is not lost. The disk object stays in the list, only marked.
        EngineLock(kLockEnter);
        disk->SetState(disk->GetState() | kDiskRemoved);
        EngineLock(kLockLeave);
    }
    uint32_t count = 0;
    Common::Error countError = SbGetDiskCnt(count);
    if (!countError.IsEmpty() || count == 0) {
        Common::DropError(countError);  // a platform without drives lists none
        return false;
    }
    // The pseudo-disk stays the last element: out while drives are added.
    if (pseudoDisk) disks.Unlink(pseudoDisk);
    // Every return above comes before the Unlink, so none of them can leave the pseudo-disk out of
    // the list.
    bool added = false;
    // Drive numbers start at 1, as device 0 means no drive in FindDiskByDevice. A drive already
    // listed keeps its object.
    for (uint32_t drive = 1; drive <= count; ++drive) {
        if (FindDiskByDevice(this, drive)) continue;
        Disk* disk = nullptr;
        Common::Error openError = SbOpenDisk(drive, disk);
        Common::DropError(openError);  // a drive that does not open is absent
        if (!disk) continue;
        // The size test keeps the mark's offset inside the buffer. A drive that is not ready, has
        // smaller sectors or fails the read counts as unmarked and is listed.
        if (disk->IsReady() && disk->GetSectorSize() >= sizeof(TableSector)) {
            std::vector<uint8_t> sector(disk->GetSectorSize());
            if (disk->Io(Fdisk::kIoRead, 0, sector.data(), 1).IsEmpty() &&
                sector[kHideMarkOffset] == kHideMark[0] && sector[kHideMarkOffset + 1] == kHideMark[1]) {
                // The disk is in no list yet, so it can be deleted directly.
                delete disk;
                continue;
            }
        }
        if (flags & kOpenOrderDisks) {
            // Searches back from the tail for the last disk that sorts before the new one. With A
            // and C listed, a new B passes C, stops at A and goes in after it.
            Disk* after = disks.Last();
            while (after && !BusOrderBefore(*after, *disk, false)) after = DiskList::Prev(after);
            disks.InsertAfter(after, disk);
        } else {
            disks.Append(disk);
        }
        added = true;
        disk->Updated();
    }
    // Created at most once; an existing one goes back to the end of the list even when no drive
    // was added.
    if ((flags & kOpenEasyVolDisk) && !pseudoDisk) pseudoDisk = CreateEasyVolDisk();
    if (pseudoDisk) {
        disks.Append(pseudoDisk);
        ResetCoreDiskList(*this);
    }
    return added;
}

// ---- the local computer and the letter baseline -------------------------

namespace {
LocalComputerFactory g_localFactory = nullptr;
}

void SetLocalComputerFactory(LocalComputerFactory factory) { g_localFactory = factory; }

PlainComputer* EnsurePlainComputer(uint32_t flags) {
    // An existing computer is returned as it is, and `flags` has no effect on it.
    if (PlainComputer* local = GetPlainComputer()) return local;
    PlainComputer* computer = g_localFactory ? g_localFactory() : nullptr;
    if (!computer) return nullptr;
    computer->Init(flags);
    return computer;
}

// There is one baseline per computer, so saves do not nest: a second save overwrites the first.
void SaveFreeLetters() {
    for (Computer* c = GetComputerList().First(); c; c = ComputerList::Next(c)) c->savedFreeLetters = c->freeLetters;
}

void RestoreFreeLetters() {
    for (Computer* c = GetComputerList().First(); c; c = ComputerList::Next(c)) c->freeLetters = c->savedFreeLetters;
}

// ---- lookups -----------------------------------------------------------

Computer* NextComputer(Computer* computer) {
    return computer ? ComputerList::Next(computer) : GetComputerList().First();
}

Computer* FindComputer(int32_t n) {
    for (Computer* c = GetComputerList().First(); c; c = ComputerList::Next(c))
        if (c->number == n) return c;
    return nullptr;
}

// Walks the disks of all computers as one sequence, passing over computers without disks. The
// position comes from the disk's own links, so fetch the next disk before unlinking or deleting
// this one.
Disk* NextDisk(Disk* disk) {
    Computer* computer = nullptr;
    if (disk) {
        if (Disk* next = DiskList::Next(disk)) return next;
        computer = NextComputer(disk->GetComputer());
    } else {
        computer = GetComputerList().First();
    }
    for (; computer; computer = NextComputer(computer))
        if (Disk* first = computer->disks.First()) return first;
    return nullptr;
}

Disk* FindDiskByNumber(int32_t n) {
    if (n == 0) return nullptr;
    for (Disk* d = NextDisk(nullptr); d; d = NextDisk(d))
        if (d->GetNumber() == n) return d;
    return nullptr;
}

Disk* FindDiskByDevice(Computer* computer, uint32_t device) {
    if (!computer || device == 0) return nullptr;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
        if (d->GetDeviceNumber() == device) return d;
    return nullptr;
}

Disk* FindDiskByBiosNumber(Computer* computer, uint8_t bios) {
    if (!computer) return nullptr;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
        if (d->BiosVisible() && d->BiosNumber() == bios) return d;
    return nullptr;
}

Computer* FindComputerOfObject(const void* key, Computer* fallback) {
    if (!key) return fallback;
    // The fallback serves only a null key; a key that no computer accepts gives null. The base
    // KeyMismatch rejects every non-null key, so a match needs an override.
    for (Computer* c = GetComputerList().First(); c; c = ComputerList::Next(c))
        if (!c->KeyMismatch(key)) return c;
    return nullptr;
}

int EnsureUniqueSignature(PlainDisk* disk, uint32_t& signature) {
    // Without a disk the answer is 1 with signature 0.
    signature = disk ? disk->ntSignature : 0;
    if (!disk || !SignatureInUse(*disk, disk->ntSignature)) return 1;
    if (disk->IsWriteProtected()) return 0;
    DiskLockForWrite(disk, kAccessWrite);
    // A sector that cannot be written fails the write without a question.
    const IoErrorCallback confirm = GetIoErrorCallback();
    SetIoErrorCallback(nullptr);
    const bool written = WriteMbrSector(nullptr, *disk, kMbrRandomSignature);
    // If the slot was empty, the getter gave the default function, and that is what gets installed
    // here; it answers 1 just as the empty slot does.
    SetIoErrorCallback(confirm);
    ReleaseDiskAccessIfIdle(disk);
    // Read again because the write may have changed it.
    signature = disk->ntSignature;
    return written ? 1 : 0;
}

bool IsLocalComputer(const Computer* computer) { return computer && computer->IsLocal(); }

Disk* GetBootDisk(Disk* disk) {
    if (!disk || !disk->BiosVisible()) return nullptr;
    // 0x80 is the BIOS number of the first hard disk, so the result can be `disk` itself.
    return FindDiskByBiosNumber(disk->GetComputer(), 0x80);
}

Holder* NextHolder(Holder* holder, Computer* computer) {
    Disk* disk = nullptr;
    if (holder) {
        if (Holder* next = HolderList::Next(holder)) return next;
        // Once a holder is given, `computer` only decides whether the walk stops at the end of
        // that machine's disks. The position comes from holder->disk, so the holder should belong
        // to `computer`.
        disk = computer ? DiskList::Next(holder->disk) : NextDisk(holder->disk);
    } else {
        disk = computer ? computer->disks.First() : NextDisk(nullptr);
    }
    for (; disk; disk = computer ? DiskList::Next(disk) : NextDisk(disk))
        if (Holder* first = disk->holders.First()) return first;
    return nullptr;
}

Holder* FindHolder(uint32_t id) {
    if (id == 0) return nullptr;
    for (Holder* h = NextHolder(nullptr, nullptr); h; h = NextHolder(h, nullptr))
        if (h->GetId() == id) return h;
    return nullptr;
}

// Bit 0 is C and bit 23 is Z: mask 0x4 gives 'E', and an empty mask gives 0.
uint8_t FirstFreeLetter(uint32_t mask) {
    for (int bit = 0; bit < 24; ++bit)
        if (mask & (1u << bit)) return uint8_t('C' + bit);
    return 0;
}

// Only chooses: the mask is not changed, so taking the letter out of it is up to the caller. With
// mask 0x6 (D and E free), 'e' gives 'E', while 'F' is taken and gives 'D'.
uint8_t ChooseDriveLetter(uint32_t* mask, uint8_t wanted) {
    if (!mask || *mask == 0) return 0;
    if (wanted >= 'c' && wanted <= 'z') wanted = uint8_t(wanted - 'a' + 'A');
    // Values outside C to Z, such as 0 or 'A', have no bit in the mask and go back unchecked.
    if (wanted < 'C' || wanted > 'Z') return wanted;
    if (*mask & (1u << (wanted - 'C'))) return wanted;
    return FirstFreeLetter(*mask);
}

}  // namespace Engine
