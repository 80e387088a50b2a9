// The Windows dynamic-disk service as the engine talks to it: the service's
// configuration library is started (its service running, its table of entry
// points loaded, its configuration thread started), numbered requests are
// sent to it in request blocks, and its objects (volumes, plexes, sub-disks,
// disks, disk groups) are read back into the group's records.
//
// The library is reached through LdmWinService, which stands for the
// library's interface table (ldm_win_table.h): the live one on Windows
// (the library loaded and called through its table), a C++ stand-in in
// native tests.  Request blocks are built here, byte for byte, whatever the
// service: addresses inside a block are 32-bit and counted from the block's
// own 32-bit address (LdmWinBlock::Address).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/layout.h"
#include "fdisk/ldm/ldm_win_table.h"

namespace Fdisk {

class LdmComputer;
class LdmDgAccess;
class LdmDisk;
class LdmRecord;

// Request opcodes of the service.
enum LdmWinOpcode : uint32_t {
    kLdmWinEmptyDiskToBasic = 10,
    kLdmWinAddDisk = 11,
    kLdmWinBasicFirstStep = 12,
    kLdmWinRescanDisks = 16,
    kLdmWinCreateVolume = 17,
    kLdmWinDeleteVolume = 19,
    kLdmWinAddMirror = 20,
    kLdmWinRemoveMirror = 22,
    kLdmWinReplaceColumn = 24,
    kLdmWinGrowVolume = 26,
    kLdmWinQueryEncapsulation = 33,
    kLdmWinEncapsulate = 34,
    kLdmWinDriveLetter = 37,
    kLdmWinReactivateDisk = 39,
};

// Statuses the conversion gives a meaning.
constexpr uint32_t kLdmWinStatusNoSpace = 227;
constexpr uint32_t kLdmWinStatusRestart = 237;

// One request's parameters; each opcode reads the ones it needs.
struct LdmWinRequest {
    struct Pair {
        uint64_t rid = 0;       // the disk record's RID
        uint64_t sectors = 0;   // wanted on that disk
    };
    uint32_t opcode = 0;
    uint64_t root = 0;          // the root disk group's id
    uint64_t groupId = 0;       // add disk, encapsulate
    uint64_t rid = 0;           // volume or disk record
    uint64_t rid2 = 0;          // plex to remove; old disk of a column
    uint64_t rid3 = 0;          // new disk of a column
    uint64_t size = 0;          // sectors
    uint32_t layout = 0;        // create: 1 mirrored, 2 RAID-5, 3 striped, 4 simple or spanned
    std::string diskName;       // "Harddisk<n>"
    std::string letter;         // drive letter text
    std::vector<Pair> pairs;
    uint64_t conversionTime = 0;   // T: shared by both requests of the conversion to basic
    bool startUp = false;       // the rescan of the start-up (a shorter block)
};

// A request block: zero-filled bytes of the opcode's size, the request
// context inside it, and the 76-byte result area some requests point to.
class LdmWinBlock {
public:
    std::vector<uint8_t> bytes;
    uint32_t contextOffset = 0;
    std::array<uint8_t, 76> result{};

    // The 32-bit address of byte `offset` of the block (a 64-bit process
    // keeps the low half; a library serving it counts the block's fields
    // from the block's own address, and the completion callback's high half
    // is that of the callbacks it was given).
    uint32_t Address(uint32_t offset = 0) const;
    uint32_t ResultAddress() const;
    uint32_t Le32(uint32_t offset) const;
    uint64_t Le64(uint32_t offset) const;
    void Put16(uint32_t offset, uint16_t value);
    void Put32(uint32_t offset, uint32_t value);
    void Put64(uint32_t offset, uint64_t value);
    void PutText(uint32_t offset, const std::string& text, uint32_t width);
};

// Builds the block of `request`: its size, parameters and context as the
// service expects them.  `now` is the time stamp (FILETIME) of the
// context, `newEvent` makes the event handle of the requests that carry
// one.  Opcode and callback (offsets 8 and 12) are LdmWinApi::Request's.
// An unknown opcode gives an empty block.
LdmWinBlock BuildLdmWinBlock(const LdmWinRequest& request, uint64_t now, const std::function<uint32_t()>& newEvent);

// Kinds of the service's objects (the low four bits of the element's kind word).
enum LdmWinKind : uint32_t {
    kLdmWinVolume = 1,
    kLdmWinPlex = 2,
    kLdmWinSubdisk = 3,
    kLdmWinDisk = 4,
    kLdmWinDiskGroup = 5,
};

// A service object as the library hands it out: the element (kind word at
// 14, RID at 16), the header its name text starts in (at 64), and the
// object's data (layouts in ldm_win_sync.cpp).  A view is empty where the
// library gave a null address.
struct LdmWinElement {
    Common::Layout::ByteView element;
    Common::Layout::ByteView header;
    Common::Layout::ByteView data;
    bool Null() const { return element.Empty(); }
};

// Takes a service object's fields into `record` (kind `kind`): all fields
// the layout gives, RID and header only for a new record (kind 0).  Fields
// the data does not hold stay as they are.  False when the data is missing
// or too short for the kind, or the kind is not 1 to 5.
bool LdmWinUpdateRecord(LdmRecord& record, uint32_t kind, Common::Layout::ByteView data);
// The name text of an element: NUL-terminated inside the header; empty
// when the header is missing.
std::string LdmWinElementName(const LdmWinElement& element);

class LdmWinApi;

// The configuration library behind its interface table.
class LdmWinService {
public:
    virtual ~LdmWinService() = default;

    // ---- start-up; each logs why it fails ----
    // The "dmio" service running (started when it is not).
    virtual bool LoadDmService() = 0;
    // The library loaded and its interface table taken.
    virtual bool LoadApiInterface() = 0;
    // The import slot of the library replaced by the retrying hook, and put back.
    virtual bool PatchImport() = 0;
    virtual void RestoreImport() = 0;
    // A new thread running api.ConfigThread(); false when it cannot be made.
    virtual bool StartConfigThread(LdmWinApi& api) = 0;

    // ---- the interface table ----
    // Entry 0, on the configuration thread: registers the callbacks (the
    // api's On* methods) and does the library's configuration work.
    virtual void CreateConfigThread(LdmWinApi& api) = 0;
    virtual void Submit(uint32_t opcode, LdmWinBlock& block) = 0;    // entry 9
    virtual void ReleaseResult(LdmWinWord result) = 0;                 // entry 10
    virtual void LockConfig() = 0;                                     // 11
    virtual void UnlockConfig() = 0;                                   // 12
    virtual Common::Layout::ByteView RootGroup() = 0;                  // 13: empty for none
    virtual Common::Layout::ByteView FindGroup(const std::string& name) = 0;   // 15
    using Cursor = std::array<uint8_t, 16>;
    virtual void StartGroups(Cursor& cursor) = 0;                      // 16
    virtual Common::Layout::ByteView NextGroup(Cursor& cursor) = 0;    // 17
    virtual void StartObjects(Common::Layout::ByteView group, Cursor& cursor) = 0;   // 20
    virtual LdmWinElement NextObject(Cursor& cursor) = 0;              // 21
    virtual void StartDisks(Cursor& cursor) = 0;                       // 24
    virtual LdmWinElement NextDisk(Cursor& cursor) = 0;                // 26
    // An event handle for a request context (unnamed, auto-reset).
    virtual uint32_t NewEvent() = 0;
};

// The service the start-up uses: the live one unless a test set another
// (nullptr restores the live one).  Setting another service makes the next
// LdmWinInit start afresh.
void SetLdmWinService(LdmWinService* service);
LdmWinService& CurrentLdmWinService();

// The process-wide state of the Windows way.
class LdmWinApi {
public:
    static LdmWinApi& Instance();

    // Sends one request and waits for its completion; the status (0 success).
    uint32_t Request(uint32_t opcode, LdmWinBlock& block);
    void LockConfig();
    void UnlockConfig();
    // The root disk group (entry 13, else the first group), remembered with its id.
    Common::Layout::ByteView GetRootDga();
    uint64_t GetRootDgaId();
    Common::Layout::ByteView FindDiskGroup(const std::string& name);
    void RescanDisks();
    // The configuration thread's body: registers the callbacks through entry
    // 0, then stays parked.
    void ConfigThread();

    // Callbacks of the library (any thread).
    void OnConfigStatus(uint32_t status, uint32_t value);
    void OnNewDiskGroup();
    void OnRemoveDiskGroup();
    void OnDgUpdateStart();
    void OnDgUpdateFinish();
    void OnNewEvent(uint32_t event);
    void OnLogVoldMsg(const char* text);
    void OnTaskStatus(Common::Layout::ByteView task);
    void OnTaskCompletion(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    void OnRescanForDeviceChanges();
    void OnNoWork();
    void OnRequestComplete(LdmWinWord context, uint32_t status, LdmWinWord result);

    // Written by the library's threads, polled by the engine's.
    std::atomic<uint8_t> configReady{0};
    std::atomic<uint8_t> taskCompleted{0};
    std::atomic<uint8_t> requestDone{0};
    std::atomic<uint32_t> requestStatus{0};

    LdmWinService* service = nullptr;   // set by a successful start-up
    // Whether a start-up succeeded with `service`: its thread and table are reused.
    bool started = false;
    Common::Layout::ByteView rootGroup;
    uint64_t rootGroupId = 0;
    uint64_t requestTime = 0;   // the time stamp of the block being built

private:
    LdmWinApi() = default;
};

// The enumerations; each Next gives a null object once the library did, and
// from then on without asking it again.
class DgaIterator {
public:
    explicit DgaIterator(LdmWinService& service);
    Common::Layout::ByteView Next();

private:
    LdmWinService& service_;
    LdmWinService::Cursor cursor_{};
    bool end_ = false;
};
class DgObjectIterator {
public:
    DgObjectIterator(LdmWinService& service, Common::Layout::ByteView group);
    LdmWinElement Next();

private:
    LdmWinService& service_;
    LdmWinService::Cursor cursor_{};
    bool end_ = false;
};
class DmDiskIterator {
public:
    explicit DmDiskIterator(LdmWinService& service);
    LdmWinElement Next();

private:
    LdmWinService& service_;
    LdmWinService::Cursor cursor_{};
    bool end_ = false;
};

// Starts the Windows way: the service, the library's table, the
// configuration thread, the start-up rescan.  Once started with a service,
// later calls reuse the running thread and table.  "LDM API is not
// available." when a step fails (each step logs why).
Common::Error LdmWinInit();

// The current system time as a FILETIME (the system description's clock).
uint64_t CurrentFileTime();

// The retrying import hook's rule: `kept` called with (a, b, c); a result
// other than 0 makes a second call with (a, 0x100000, c), whose result is
// returned.
LdmWinWord LdmImportHookCall(const std::function<LdmWinWord(LdmWinWord, LdmWinWord, LdmWinWord)>& kept,
                             LdmWinWord a, LdmWinWord b, LdmWinWord c);
// The import slot the hook replaces: 16 when both version words of the
// library's optional header are non-zero, else 1.
uint32_t LdmImportSlot(uint16_t osMajor, uint16_t osMinor);

// Where the retrying hook goes in the configuration library's image as
// loaded (offsets are addresses relative to the image): the import address
// table of the first import descriptor whose name starts with "ntdll.dll",
// entry LdmImportSlot of the image's system version.  `slotBytes` is the
// width of a table entry: 4 for a 32-bit image, 8 for a 64-bit one.  None
// for an image that is not a PE image of that width, has no such
// descriptor, or whose tables lie outside `image`.
std::optional<uint32_t> LdmFindImportSlot(Common::Layout::ByteView image, uint32_t slotBytes = 4);
// The whole image of a PE library as loaded at `base` (its optional
// header's image size); empty when the headers are not a PE image's.
Common::Layout::ByteView LdmLoadedImage(const void* base);

// "Harddisk<n>" of a disk (n: its "DiskNumber" less 1); empty when the
// number cannot be read.
std::string LdmHarddiskName(const LdmDisk& disk);
// The first disk of the computer with that name, or nullptr.
LdmDisk* LdmFindDiskByHarddiskName(const LdmComputer& computer, const std::string& name);

// Whether a stalled disk holds a sub-disk of a redundant volume (NumChild
// not 1, or the RAID-5 type number 4) in its group.
bool LdmIsRedundantDisk(const LdmDgAccess& group, const LdmDisk& disk);

}  // namespace Fdisk
