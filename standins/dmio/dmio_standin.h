// A stand-in for the Windows dynamic-disk service's configuration library,
// for tests natively and under Wine (neither has the service): its
// start-up steps succeed or fail as the settings say, it answers the
// engine's requests with the statuses the settings give, keeps disk groups
// and their objects (volumes, plexes, sub-disks, disks) laid out as the
// library hands them out, and makes and deletes volumes as asked; given
// image files, it encapsulates a disk on its image by the engine's raw way.  Every
// call is logged; each request's block is kept as sent.  Natively tests
// set it as the engine's service; for Wine it is also built as the library
// "dmconfig.dll" itself (dmconfig_library.cpp).
//
// Like the library it calls back from threads of its own: the
// configuration thread (which stays parked afterwards) and one completion
// thread per request.  The test drives it from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fdisk/image_old_disk.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_win_api.h"

namespace DmioStandin {

struct Settings {
    bool serviceRuns = true;      // "dmio" can be opened and runs
    bool libraryLoads = true;     // the library and its table are there
    bool threadStarts = true;
    bool rootGroup = true;        // entry 13 answers; else only the enumeration finds the group
    std::map<uint32_t, uint32_t> statuses;   // opcode -> status (absent: 0)
    bool createShowsNothing = false;   // a create succeeds without a new volume
    // "Harddisk<n>" is the n-th image: an encapsulation of it is carried out
    // on the image by the engine's raw way.  Empty: the images stay as they are.
    std::vector<std::string> images;
};

// An image file opened by the engine with the dynamic-disk driver over its
// raw disks: what a conversion through the driver needs.
class ImageDriver {
public:
    Common::Error Open(const std::string& path);
    // The driver's conversion of every disk of the image, with all their
    // partitions; `rawWay` keeps it on the raw way (the disks taken as
    // emulated), else the driver picks its way.
    Common::Error Convert(bool rawWay);
    Fdisk::PSLdmDriver& Driver() { return driver_; }

private:
    Fdisk::ImageSession session_;
    Fdisk::LdmComputer model_;
    Fdisk::PSLdmDriver driver_;
};

// The data of the service's objects (offsets as the library lays them out).
std::vector<uint8_t> VolumeData(uint64_t rid, const std::string& name, uint64_t sectors, uint32_t numChild,
                                uint8_t typeCode, bool longLayout = false);
std::vector<uint8_t> PlexData(uint64_t rid, const std::string& name, uint64_t volumeRid, uint8_t layout,
                              uint32_t numChild, uint32_t stripe = 0, uint32_t columns = 0);
std::vector<uint8_t> SubdiskData(uint64_t rid, const std::string& name, uint64_t plexRid, uint64_t diskRid,
                                 uint64_t start, uint64_t volumeOffset, uint64_t sectors, uint32_t column = 0);
// A disk object of the group: its record name, and its "Harddisk<n>" name at 45.
std::vector<uint8_t> DiskData(uint64_t rid, const std::string& name, const std::string& harddisk);
std::vector<uint8_t> GroupData(uint64_t rid, const std::string& name);

struct Object {
    uint32_t kind = 0;            // 1 volume .. 5 disk group
    uint64_t rid = 0;
    std::string name;
    std::vector<uint8_t> element;   // kind word at 14, RID at 16
    std::vector<uint8_t> header;    // name at 64
    std::vector<uint8_t> data;
    bool nullData = false;          // the element points to no data
};

class Service : public Fdisk::LdmWinService {
public:
    explicit Service(Settings settings = Settings());
    ~Service() override;

    // The one disk group (the service's group object: id at 200, GUID text at 132).
    void SetGroup(const std::string& name, const std::string& guid, uint64_t id);
    Object& AddObject(uint32_t kind, uint64_t rid, const std::string& name, std::vector<uint8_t> data);
    void RemoveObject(uint64_t rid);
    // A disk of the disk enumeration ("Harddisk<n>" at 64 of its data).
    void AddServiceDisk(const std::string& harddisk);

    Settings settings;
    // Counts of the start-up steps and what was sent.
    int serviceLoads = 0, tableLoads = 0, patches = 0, restores = 0, threads = 0, locks = 0, unlocks = 0;
    int releasedResults = 0;
    std::vector<uint32_t> opcodes;
    std::vector<std::vector<uint8_t>> blocks;       // as sent
    std::vector<uint32_t> blockAddresses;

    // What a request does to the service's objects; its status.  `address`
    // is the block's address as sent.
    uint32_t Carry(uint32_t opcode, const Fdisk::LdmWinBlock& block, uint32_t address);
    // Runs `report` on the completion thread (after the previous report).
    void Complete(std::function<void()> report);
    // The result a completion hands over (released through entry 10).
    static Fdisk::LdmWinWord ResultOf(uint32_t opcode) { return opcode == Fdisk::kLdmWinCreateVolume ? 0x5A5A : 0; }
    // The import slot of the library's image as the table was taken and as
    // the configuration thread started (the library build only).
    Fdisk::LdmWinWord slotAtTable = 0, slotAtThread = 0;

    // ---- LdmWinService ----
    bool LoadDmService() override;
    bool LoadApiInterface() override;
    bool PatchImport() override;
    void RestoreImport() override;
    bool StartConfigThread(Fdisk::LdmWinApi& api) override;
    void CreateConfigThread(Fdisk::LdmWinApi& api) override;
    void Submit(uint32_t opcode, Fdisk::LdmWinBlock& block) override;
    void ReleaseResult(Fdisk::LdmWinWord result) override;
    void LockConfig() override { ++locks; }
    void UnlockConfig() override { ++unlocks; }
    Common::Layout::ByteView RootGroup() override;
    Common::Layout::ByteView FindGroup(const std::string& name) override;
    void StartGroups(Cursor& cursor) override;
    Common::Layout::ByteView NextGroup(Cursor& cursor) override;
    void StartObjects(Common::Layout::ByteView group, Cursor& cursor) override;
    Fdisk::LdmWinElement NextObject(Cursor& cursor) override;
    void StartDisks(Cursor& cursor) override;
    Fdisk::LdmWinElement NextDisk(Cursor& cursor) override;
    uint32_t NewEvent() override { return ++events_; }

private:
    void CreateVolume(const Fdisk::LdmWinBlock& block);
    // Converts the image of the disk the block names; its status.
    uint32_t EncapsulateImage(const Fdisk::LdmWinBlock& block);
    static Fdisk::LdmWinElement View(const Object& object);

    std::vector<uint8_t> group_;            // empty: no group
    std::string groupName_;
    std::list<Object> objects_;
    std::deque<Object> disks_;
    std::thread completion_;
    uint64_t nextRid_ = 0x1000;
    uint64_t nextStart_ = 2048;
    uint32_t events_ = 0x100;
};

}  // namespace DmioStandin
