// Emulated computers: computers whose disks come from an emulation source
// that the command interface's client supplies (a list of disks, their
// descriptions and sector devices).  Everything that works on a plain
// computer works on them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/layout.h"
#include "engine/computer.h"
#include "engine/vol_handler.h"

namespace Engine {

// A disk description as the source hands it out (128 bytes).
struct EmulatedDiskDescription {
    Common::Layout::Le64 key;
    char name[32];
    Common::Layout::Le32 biosWord;  // the low byte is the BIOS number
    Common::Layout::Le32 busType;
    Common::Layout::Le32 busA;
    Common::Layout::Le32 busB;
    Common::Layout::Le32 busC;
    char model[64];
    uint8_t reserved[4];
};
static_assert(sizeof(EmulatedDiskDescription) == 128);
static_assert(offsetof(EmulatedDiskDescription, biosWord) == 40);
static_assert(offsetof(EmulatedDiskDescription, model) == 60);

constexpr uint64_t kNoKey = ~uint64_t(0);

// The source's way of saying that its disks changed.
class RefreshHandler {
public:
    virtual ~RefreshHandler() = default;
    virtual void Refresh() = 0;
};

class EmulationSource {
public:
    virtual ~EmulationSource() = default;
    virtual uint32_t DiskCount() = 0;
    // An empty reference when the key names no disk.
    virtual std::shared_ptr<Fdisk::SimpleDisk> OpenDisk(uint64_t key) = 0;
    virtual Common::Error DescribeByNumber(uint32_t number, EmulatedDiskDescription& out) = 0;
    virtual Common::Error DescribeByKey(uint64_t key, EmulatedDiskDescription& out) = 0;
    virtual void RegisterRefreshHandler(RefreshHandler* handler) = 0;
    virtual void UnregisterRefreshHandler(RefreshHandler* handler) = 0;
    // The name of the computer whose disks the source shows; empty when it
    // has none (object paths then cannot name the emulated computer).
    virtual std::string SourceComputerName() const { return std::string(); }
};

class EmulatedComputer;

class EmulatedDisk : public PlainDisk {
public:
    EmulatedDisk(EmulatedComputer* computer, uint32_t number);
    ~EmulatedDisk() override;

    bool Opened() const { return opened_; }
    uint32_t GetDeviceNumber() const override { return diskNumber_; }
    bool IsRemoved() override { return missing_; }
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    // As on a real disk, the engine core builds the dynamic-disk view.
    Common::Error ConvertToDynamic(const uint8_t (&groupId)[16], uint32_t value) override;
    const std::string& Name() const { return name_; }
    void SetMissing() { missing_ = true; }
    void SetDiskNumber(uint32_t number) { diskNumber_ = number; }

private:
    uint64_t key_ = kNoKey;
    uint32_t diskNumber_;
    bool missing_ = true;
    bool opened_ = false;
    std::shared_ptr<Fdisk::SimpleDisk> image_;
    std::string name_;
};

class EmulatedVolHandler : public VolHandler {
public:
    // Lock mode 2 at construction: an emulated volume is written freely.
    explicit EmulatedVolHandler(EmulatedComputer* computer) : VolHandler(2), computer_(computer) {}
    Computer* GetComputer() const override;
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    Common::Error VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char letter) override;
    Common::Error VolDelete() override;
    Common::Error VolSetLetter(uint8_t letter, bool& restartNeeded) override;

private:
    void TakeLetter(char letter);

    EmulatedComputer* computer_;
    Disk* device_ = nullptr;
};

class EmulatedComputer : public PlainComputer {
public:
    explicit EmulatedComputer(std::unique_ptr<EmulationSource> source);
    ~EmulatedComputer() override;

    void Close() override;
    bool IsEmulated() const override { return true; }
    VolHandler* CreateVolHandler() override { return new EmulatedVolHandler(this); }
    bool RescanDisks(uint32_t openFlags) override;
    Common::Error StartPlatform(uint32_t openFlags) override;
    Common::Error SbGetDiskCnt(uint32_t& count) override;
    Common::Error SbOpenDisk(uint32_t number, Disk*& disk) override;
    Common::Error SbGetFreeLetters(uint32_t& mask) override;

    Common::Error AddDisk(uint32_t number, Disk*& disk);
    EmulationSource* GetSource() const { return source_.get(); }
    uint64_t KeyOf(uint32_t number) const;
    RefreshHandler* GetRefreshHandler() const { return refreshHandler_.get(); }

private:
    std::unique_ptr<EmulationSource> source_;
    std::map<uint32_t, uint64_t> keys_;
    std::unique_ptr<RefreshHandler> refreshHandler_;
};

// Creates, registers and first scans an emulated computer.
EmulatedComputer* CreateEmulatedComputer(std::unique_ptr<EmulationSource> source, uint32_t openFlags);
bool IsEmulatedComputer(const Computer* computer);
EmulationSource* GetEmulatedComputerSource(Computer* computer);

}  // namespace Engine
