// Disks of the object model.  `Disk` is a sector device that knows its
// computer, its number, its holders and its state; `PlainDisk` adds the
// MBR partition-table trees, the boot-record info and the scheme bytes.
// A disk is also the engine core's view of an old-model disk
// (`Fdisk::OldDisk`), so one list type serves both models.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/boot_info.h"
#include "engine/holder.h"
#include "engine/intrusive_list.h"
#include "fdisk/simple_disk.h"
#include "fdisk/stage.h"

namespace Engine {

class Computer;

// The probe: only tests that the device answers.
constexpr uint32_t kIoProbe = 6;

enum DiskState : uint32_t {
    kDiskRemoved = 0x2,        // set by the rescan when the drive went away
    kDiskRescanPending = 0x4,  // while set the free-region list is not rebuilt
    kDiskReread = 0x8,         // the tables are to be read again from the disk
};

// Answers of the I/O-error question (engine callbacks).
enum IoErrorAnswer : int {
    kIoErrorFail = 1,
    kIoErrorSkip = 2,
    kIoErrorIgnoreAll = 3,
    kIoErrorRetry = 5,
};

class Disk : public Fdisk::SimpleDisk, public Fdisk::OldDisk {
public:
    explicit Disk(Computer* owner);
    ~Disk() override;
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    // ---- sector device -------------------------------------------------
    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return lastSector_; }
    Fdisk::ChsAddress GetGeometry() const override { return geometry_; }
    // Sector 0 redirection, the throughput window, then SmartIo.
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

    // ---- the engine core's view ---------------------------------------
    uint32_t GetIdNumber() const override { return uint32_t(number_); }
    uint8_t GetSectorsPerTrack() const override { return geometry_.sector; }
    uint8_t GetHighestHead() const override { return geometry_.head; }
    uint32_t GetHost() const override { return busA_; }
    uint32_t GetBus() const override { return busB_; }
    uint32_t GetTarget() const override { return busC_; }
    uint32_t GetInterfaceType() const override { return busType_; }
    uint32_t GetDiskNumber() const override { return GetPosition(); }
    Fdisk::OldEngineComputer* GetOwner() const override;
    Fdisk::SimpleDisk* GetIo() override { return this; }
    // The platform's handle of the device (a physical drive's library
    // handle); 0 when it has none.  Volume creation hands it to the platform.
    virtual uint64_t GetVolumeHandle() const { return 0; }

    // ---- platform operations -------------------------------------------
    // One transfer on the device; the base has no device.
    virtual Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count);
    virtual uint32_t GetDeviceNumber() const { return 0; }
    bool IsRemoved() override { return false; }
    virtual uint64_t GetBaseSector() const { return 0; }
    virtual Common::Error CloseDevice() { return Common::Error(); }
    virtual bool IsWriteProtected() { return false; }
    // The platform's exclusive drive lock.  `owner` comes in as the text the
    // lock is taken under; on a refusal it goes out as the name of the one
    // holding the lock, and `owned` says whether a name was handed out.
    virtual Common::Error LockDevice(std::u16string& owner, bool& owned);
    virtual Common::Error UnlockDevice() { return Common::Error(); }
    virtual Common::Error StartFreshMbr() { return Common::Error(); }
    // Keeps the platform from using the disk (a duplicate signature).
    virtual Common::Error Disable() { return Common::Error(); }
    virtual void Updated() {}
    // Makes the disk a member of the dynamic-disk group `groupId` (the
    // platform's and the dynamic-disk engine's work); the base has nothing
    // to convert and succeeds.
    virtual Common::Error ConvertToDynamic(const uint8_t (&groupId)[16], uint32_t value) {
        (void)groupId, (void)value;
        return Common::Error();
    }
    // Gives the sector range's volume a drive letter when the platform
    // finds one there; `restart` tells whether that needs a restart.
    virtual Common::Error AssignLetterToRange(uint64_t start, uint64_t count, uint8_t letter, bool& restart) {
        (void)start, (void)count, (void)letter;
        restart = false;
        return Common::Error();
    }
    virtual bool IsPlainDisk() const { return false; }
    virtual bool IsEasyVolDisk() const { return false; }
    // Firmware values the platform disk may report (the command interface
    // hands them out unchanged): a BIOS hard-disk word, the extended
    // drive-parameter record (null: none) with its companion word, and a
    // word for Linux's IDE numbering; the base disk has none of them.
    virtual uint32_t BiosHddWord() const { return 0; }
    virtual const std::vector<uint8_t>* DriveParameterRecord() const { return nullptr; }
    virtual uint32_t BiosEddWord() const { return 0; }
    virtual uint32_t LinuxIdeWord() const { return 0; }
    // A bit of the platform's drive information (the Windows drive answers
    // it); false for every other disk.
    virtual bool HasDriveInfoFlag400() const { return false; }
    // The drive's hardware serial text as the platform reports it; empty
    // when it reports none.
    virtual const std::u16string& HardwareSerial() const;
    virtual bool RedirectsMbr() const { return false; }
    virtual void SetMbrRedirect(bool) {}
    virtual uint32_t GetState() const { return 0; }
    virtual void SetState(uint32_t) {}

    // Whole request first; on failure sector by sector with the I/O-error
    // question.
    Common::Error SmartIo(uint32_t operation, uint64_t sector, void* buffer, uint64_t count);

    Computer* GetComputer() const { return owner_; }
    void SetComputer(Computer* owner) { owner_ = owner; }
    int32_t GetNumber() const { return number_; }
    // Renumbering when a state script gives the disk its recorded number.
    void SetNumber(int32_t number) { number_ = number; }
    // 1-based position in the computer's disk list.
    // A platform that numbers its drives answers that number instead.
    virtual uint32_t GetPosition() const;
    bool IsReady() const;

    Common::Error SetSectorSize(uint32_t size);
    void SetLastSector(uint64_t last) { lastSector_ = last; }
    // Stores the geometry and recomputes the cylinder value.
    void SetGeometry(uint8_t sectorsPerTrack, uint8_t highestHead);
    void RecomputeCylinders();
    void SetBiosByte(uint8_t bios);
    uint8_t BiosNumber() const { return selectPending_ ? pendingBios_ : bios_; }
    bool BiosVisible() const { return (selectPending_ ? pendingBiosVisible_ : biosVisible_) != 0; }
    // The BIOS drive number override a client gives the disk: a number and
    // whether the override has one; while in force it is the disk's pair.
    // Each answers whether it changed anything.
    bool SetBiosOverride(uint8_t bios);
    bool SetBiosOverrideHasNumber(bool has);
    bool SetBiosOverrideInForce(bool on);
    bool BiosOverrideInForce() const { return selectPending_ != 0; }
    void SetBusInfo(uint32_t busType, uint32_t a, uint32_t b, uint32_t c);
    uint32_t BusType() const { return busType_; }
    uint32_t BusA() const { return busA_; }
    uint32_t BusB() const { return busB_; }
    uint32_t BusC() const { return busC_; }
    // Runs of blanks and control bytes become one blank; none at the ends.
    void SetModel(const char* text, size_t length);
    const std::string& Model() const { return model_; }

    // Throughput: a measurement over the reads of a window of time; the
    // result is bytes per second over every measured window.
    void StartMeasuring();
    // True when not measuring or when the window was long enough (550 ms
    // and 100 sectors) to be counted; `final` ends the measurement.
    bool UpdateMeasuring(bool final);
    uint32_t Throughput() const { return throughput_; }
    void SetThroughput(uint32_t bytesPerSecond) { throughput_ = bytesPerSecond; }

    // `owner` as for LockDevice (the first lock only).
    Common::Error Lock(std::u16string& owner);
    Common::Error Lock() {
        std::u16string none;
        return Lock(none);
    }
    void Unlock();
    // Probe (operation 6) when sector 0 was written since the last probe.
    void Probe();

    ListLinks<Disk> links;
    HolderList holders;
    RegionList freeRegions;
    bool listed = false;
    bool removed = false;
    bool skipBadSectors = false;
    bool recheck = false;
    // Sector 0 was written since the tables were last read from the disk:
    // by the table writer or directly (a boot-code restore through the
    // disk's sectors).  The engine's copy of what the sector holds beside
    // the table (the boot-record information it writes back with the next
    // table) may then be stale: the next engine reset reads the tables again.
    bool sectorZeroWritten = false;
    bool accessLocked = false;
    bool corrupted = false;
    uint8_t mark = 0;
    uint32_t lockDepth = 0;
    uint64_t windowSectors = 0;
    std::u16string deviceName;
    // Left for the platform disk to fill: a controller description and
    // read and write counters; no disk class of the engine sets them.
    std::u16string controllerDescription;
    uint64_t readCounter = 0;
    uint64_t writeCounter = 0;
    // How much of the disk a backup takes (0 none; the command interface's
    // backup selection sets it).
    uint32_t backupLevel = 0;
    // Set by a client (command 160) for a disk it moved into a dynamic
    // group by other means; the model only keeps it.
    bool migrated = false;

protected:
    uint32_t sectorSize_ = 0;
    uint64_t lastSector_ = 0;
    Fdisk::ChsAddress geometry_{63, 15, 0};

private:
    Computer* owner_;
    int32_t number_;
    uint64_t measureStart_ = 0;
    uint64_t measuredMilliseconds_ = 0;
    uint64_t measuredSectors_ = 0;
    uint32_t throughput_ = 1000;
    bool measuring_ = false;
    uint32_t busType_ = 0, busA_ = 0, busB_ = 0, busC_ = 0;
    uint8_t pendingBios_ = 0, selectPending_ = 0, pendingBiosVisible_ = 0, bios_ = 0, biosVisible_ = 0;
    std::string model_;
};

using DiskList = IntrusiveList<Disk, &Disk::links>;

// The clock of the throughput measurement (milliseconds); tests set their own.
using MillisecondClock = uint64_t (*)();
void SetMillisecondClock(MillisecondClock clock);

// The speed measurement of the rescan: a disk never measured (speed value
// 1000 or less) is marked with 1001 and true is answered; a measured one
// answers false.
bool MarkForSpeedMeasurement(Disk& disk);
// Reads chunks of 256 KiB less one sector at random places until at least
// 550 ms have passed and 100 sectors were read; the speed value becomes
// the bytes per second read (1002 when no buffer could be had).  A read
// error ends the measurement and leaves the value.
void MeasureDiskSpeed(Disk& disk);

// Can a partition be created here (set by the refresh's fit tests)?
struct DiskCapabilities {
    bool logicalChs = false;
    bool logicalUnit = false;
    bool hideablePrimary = false;
    bool primaryChs = false;
    bool primaryUnit = false;
};

// The extended drive parameters the firmware reports for a drive.
struct DriveParameters {
    uint16_t bytesPerSector = 0;  // 0: not stated
    uint64_t totalSectors = 0;
};

class PlainDisk : public Disk {
public:
    explicit PlainDisk(Computer* owner);
    ~PlainDisk() override;

    bool IsPlainDisk() const override { return true; }
    bool RedirectsMbr() const override { return mbrRedirect; }
    void SetMbrRedirect(bool on) override { mbrRedirect = on; }
    uint8_t GetSchemeType() const override { return schemeType; }
    void SetSchemeType(uint8_t type) override { schemeType = type; }
    void SetSchemeByte2(uint8_t value) override { schemeByte2 = value; }
    void SetCorrupted(bool value) override { corrupted = value; }
    uint32_t GetState() const override { return state; }
    void SetState(uint32_t value) override { state = value; }

    // Takes every holder out of the holder list; free space is deleted.
    void UnlinkHolders();
    // Deletes the current tree (reading missing tables first, as a linking
    // walk does) and leaves no root.
    void FreeTableTree();
    // Frees the current tree, then the saved tree: no tree is left.
    void FreeAllTables();

    // The CHS capacity: the last sector becomes the geometry's last CHS
    // address (kept as the CHS last sector); with a drive-parameter record
    // of 512-byte (or unstated) sectors the disk reaches beyond it up to the
    // record's sector count.  False without sectors per track.
    bool ComputeChsCapacity();

    void SaveSchemeBytes();
    void RestoreSchemeBytes();
    bool SchemeUnchanged() const { return schemeType == savedScheme[0]; }

    // The CHS capacity of a drive being opened: the last sector becomes the
    // geometry's last CHS address (kept as the CHS last sector); drive
    // parameters of 512-byte (or unstated) sectors that count more raise
    // it to their count and let the disk be addressed beyond CHS.  False
    // when the geometry has no sectors per track.
    bool SetChsCapacity(const DriveParameters* parameters);

    // A failed table write (or the read of sector 0 that precedes the MBR
    // write) since the last complete write walk.
    bool HasWriteError() const { return !writeError.IsEmpty(); }

    const std::vector<uint8_t>* DriveParameterRecord() const override {
        return driveParameters.empty() ? nullptr : &driveParameters;
    }
    uint32_t BiosEddWord() const override { return biosEddWord; }

    TableHolder* root = nullptr;       // owned
    TableHolder* savedRoot = nullptr;  // owned
    BootRecordInfo bootInfo;
    bool infoPresent = false;
    bool beyondChs = true;
    bool mbrRedirect = false;
    uint64_t chsLastSector = 0;
    uint32_t ntSignature = 0;
    uint8_t schemeType = 0xBB;
    uint8_t schemeByte2 = 0;
    uint8_t schemeByte3 = 2;
    uint8_t schemeByte4 = 0;
    uint8_t savedScheme[4] = {0xBB, 0, 2, 0};
    // The LBA flag as the disk was read (saved and restored with the scheme
    // bytes): a recorded change of it goes again with the other changes.
    bool savedBeyondChs = true;
    uint32_t state = 0;
    // The BIOS extended drive-parameter record (prefix and table) the
    // platform supplies; empty when there is none.
    std::vector<uint8_t> driveParameters;
    uint32_t biosEddWord = 0;  // the word beside the record; the platform disks leave it 0
    bool unmatchedVolume = false;
    bool ownSequence = false;
    DiskCapabilities capabilities;
    Common::Error writeError;
};

// The plain disk of the local machine: its owner is the local computer.
class LocalDisk : public PlainDisk {
public:
    LocalDisk();
    ~LocalDisk() override;
    // The engine core builds the disk's dynamic-disk view.
    Common::Error ConvertToDynamic(const uint8_t (&groupId)[16], uint32_t value) override;
};

}  // namespace Engine
