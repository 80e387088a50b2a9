/*
 * Plays the disk configuration service for tests: it keeps a group, objects and disks in memory as
 * byte records and hands out views of them through cursors. A request goes from Submit to Carry,
 * which records it and settles its status at once, and then to Complete, which reports the outcome
 * from a separate thread. At most one such thread exists, because the next request joins it first.
 * Creating and deleting volumes edits the object list, while encapsulation can be passed to
 * ImageDriver, which converts a disk image.
 */
#include "dmio_standin.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "fdisk/var_keys.h"

namespace DmioStandin {

namespace {

// Stores the low `width` bytes in little-endian order: 0x1234 with width 2 becomes 34 12. Access
// through at() throws if the field runs past the record.
void Put(std::vector<uint8_t>& data, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) data.at(offset + i) = uint8_t(value >> (8 * i));
}

// Copies no terminator and checks no bounds. The records are zero-filled beforehand, so text ends
// at the next zero byte as long as it is shorter than its field.
void PutText(std::vector<uint8_t>& data, size_t offset, const std::string& text) {
    std::memcpy(data.data() + offset, text.data(), text.size());
}

uint64_t Get(const std::vector<uint8_t>& data, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t(data.at(offset + i)) << (8 * i);
    return value;
}

// Parks the calling thread for good, as the library's configuration thread does.
// Never destroyed: a condition a thread still waits on cannot be destroyed
// when the process exits.
void ParkForever() {
    static std::mutex* mutex = new std::mutex;
    static std::condition_variable* never = new std::condition_variable;
    std::unique_lock<std::mutex> lock(*mutex);
    // A condition variable can wake without being notified, hence the loop.
    for (;;) never->wait(lock);
}

}  // namespace

// The offsets are written for the unshifted record, and at() lowers them by 8 when longLayout is
// set: the rid moves from 392 to 384 and the record shrinks from 520 to 512 bytes.
std::vector<uint8_t> VolumeData(uint64_t rid, const std::string& name, uint64_t sectors, uint32_t numChild,
                                uint8_t typeCode, bool longLayout) {
    // The longer layout starts 8 bytes later: its marker byte is 136.
    const size_t shift = longLayout ? 8 : 0;
    std::vector<uint8_t> data(520 - shift, 0);
    auto at = [shift](size_t offset) { return offset - shift; };
    // Written without at(). In the shifted record the name also begins at 136 and its first letter
    // replaces this 1, so the byte stays non-zero. In the unshifted record it remains 0.
    if (longLayout) data[136] = 1;
    Put(data, at(392), rid, 8);
    PutText(data, at(144), name);
    PutText(data, at(277), typeCode == 4 ? "raid5" : "gen");
    PutText(data, at(262), "ACTIVE");
    data[at(424)] = typeCode;
    Put(data, at(432), 5, 4);
    Put(data, at(448), numChild, 4);
    Put(data, at(408), rid + 1, 8);
    Put(data, at(456), sectors, 8);
    Put(data, at(500), 7, 4);
    // Sixteen bytes counting up from the rid's low byte: 0x1005 gives 05, 06 and so on to 14.
    for (size_t i = 0; i < 16; ++i) data[at(504) + i] = uint8_t(rid + i);
    return data;
}

// The parent volume's rid at 280 is what Carry reads to find the plexes of a volume being deleted,
// so the two offsets must change together.
std::vector<uint8_t> PlexData(uint64_t rid, const std::string& name, uint64_t volumeRid, uint8_t layout,
                              uint32_t numChild, uint32_t stripe, uint32_t columns) {
    std::vector<uint8_t> data(372, 0);
    Put(data, 272, rid, 8);
    PutText(data, 104, name);
    PutText(data, 254, "ACTIVE");
    data[312] = layout;
    Put(data, 332, numChild, 4);
    Put(data, 280, volumeRid, 8);
    Put(data, 320, stripe, 4);
    Put(data, 368, columns, 4);
    return data;
}

// Holds two positions: `start` is where the piece lies on its disk, `volumeOffset` where it lies
// in the plex's address range. Carry matches the plex rid at 416 when it deletes a volume.
std::vector<uint8_t> SubdiskData(uint64_t rid, const std::string& name, uint64_t plexRid, uint64_t diskRid,
                                 uint64_t start, uint64_t volumeOffset, uint64_t sectors, uint32_t column) {
    std::vector<uint8_t> data(496, 0);
    Put(data, 408, rid, 8);
    PutText(data, 176, name);
    Put(data, 464, start, 8);
    Put(data, 456, volumeOffset, 8);
    Put(data, 472, sectors, 8);
    Put(data, 416, plexRid, 8);
    Put(data, 424, diskRid, 8);
    Put(data, 492, column, 4);
    return data;
}

// The identifier text at 622 is the same for every disk, so tests must tell disks apart by rid or
// name.
std::vector<uint8_t> DiskData(uint64_t rid, const std::string& name, const std::string& harddisk) {
    std::vector<uint8_t> data(744, 0);
    PutText(data, 45, harddisk);
    Put(data, 720, rid, 8);
    PutText(data, 504, name);
    PutText(data, 622, "5a0d0001-0000-0000-0000-000000000001");
    return data;
}

std::vector<uint8_t> GroupData(uint64_t rid, const std::string& name) {
    std::vector<uint8_t> data(296, 0);
    Put(data, 280, rid, 8);
    PutText(data, 45, name);
    Put(data, 288, rid + 1, 8);
    return data;
}

Service::Service(Settings s) : settings(std::move(s)) {}

Service::~Service() {
    // Destroying a std::thread that is still joinable terminates the process.
    if (completion_.joinable()) completion_.join();
}

// Replaces any earlier group, since only one is held. Until this is called group_ is empty, and
// the lookups below answer with an empty view.
void Service::SetGroup(const std::string& name, const std::string& guid, uint64_t id) {
    group_.assign(256, 0);
    PutText(group_, 64, name);
    PutText(group_, 132, guid);
    Put(group_, 200, id, 8);
    groupName_ = name;
}

// The returned reference stays valid while other objects are added or removed, so a test can
// adjust the record afterwards.
Object& Service::AddObject(uint32_t kind, uint64_t rid, const std::string& name, std::vector<uint8_t> data) {
    Object object;
    object.kind = kind;
    object.rid = rid;
    object.name = name;
    object.element.assign(Fdisk::kLdmElementBytes, 0);
    // Kind 3 is stored as 0x73, so a reader has to mask with 0xF to get the kind back.
    Put(object.element, 14, 0x70 | kind, 2);   // the high bits are not the kind
    Put(object.element, 16, rid, 8);
    object.header.assign(96, 0);
    PutText(object.header, 64, name);
    object.data = std::move(data);
    objects_.push_back(std::move(object));
    return objects_.back();
}

void Service::RemoveObject(uint64_t rid) {
    objects_.remove_if([rid](const Object& o) { return o.rid == rid; });
}

// Service disks live in their own list, apart from objects_, and are reached through StartDisks
// and NextDisk. They carry only a device name, at 64 in the data.
void Service::AddServiceDisk(const std::string& harddisk) {
    Object disk;
    disk.kind = 4;
    disk.element.assign(Fdisk::kLdmElementBytes, 0);
    Put(disk.element, 14, 4, 2);
    disk.header.assign(96, 0);
    disk.data.assign(128, 0);
    PutText(disk.data, 64, harddisk);
    disks_.push_back(std::move(disk));
}

bool Service::LoadDmService() {
    ++serviceLoads;
    return settings.serviceRuns;
}

bool Service::LoadApiInterface() {
    ++tableLoads;
    return settings.libraryLoads;
}

bool Service::PatchImport() {
    ++patches;
    return true;
}

void Service::RestoreImport() { ++restores; }

bool Service::StartConfigThread(Fdisk::LdmWinApi& api) {
    if (!settings.threadStarts) return false;
    ++threads;
    // Detached because CreateConfigThread parks its caller for good, so a join would never return.
    // `api` is captured by reference and must outlive the thread.
    std::thread([&api] { api.ConfigThread(); }).detach();
    return true;
}

void Service::CreateConfigThread(Fdisk::LdmWinApi& api) {
    // Not ready yet, then ready: the start-up waits for the second report.
    api.OnConfigStatus(4, 3);
    api.OnNoWork();
    ParkForever();
}

// Waits for the previous report before it touches any state, so it must not be called from within
// a report: that thread would be joining itself. The request is recorded whatever its status turns
// out to be.
uint32_t Service::Carry(uint32_t opcode, const Fdisk::LdmWinBlock& block, uint32_t address) {
    if (completion_.joinable()) completion_.join();
    opcodes.push_back(opcode);
    blocks.push_back(block.bytes);
    blockAddresses.push_back(address);
    // A status preset by the test wins, and a non-zero one leaves the objects unchanged. Opcodes
    // without a preset succeed with 0.
    const auto found = settings.statuses.find(opcode);
    const uint32_t status = found == settings.statuses.end() ? 0 : found->second;
    if (status == 0 && opcode == Fdisk::kLdmWinCreateVolume && !settings.createShowsNothing) CreateVolume(block);
    if (status == 0 && opcode == Fdisk::kLdmWinEncapsulate && !settings.images.empty())
        return EncapsulateImage(block);
    if (status == 0 && opcode == Fdisk::kLdmWinDeleteVolume) {
        // Plex rids are collected first because subdisks name their plex, not the volume. With
        // volume 0x1000, plex 0x1001 and a subdisk pointing to 0x1001, the subdisk goes first,
        // then the plex, then the volume.
        const uint64_t volume = block.Le64(28);
        std::vector<uint64_t> plexes;
        for (const Object& o : objects_)
            if (o.kind == 2 && Get(o.data, 280, 8) == volume) plexes.push_back(o.rid);
        for (uint64_t plex : plexes)
            objects_.remove_if([plex](const Object& o) { return o.kind == 3 && Get(o.data, 416, 8) == plex; });
        for (uint64_t plex : plexes) RemoveObject(plex);
        RemoveObject(volume);
    }
    return status;
}

void Service::Complete(std::function<void()> report) {
    // Assigning to a std::thread that is still joinable terminates the process, so the previous
    // one is joined here too.
    if (completion_.joinable()) completion_.join();
    completion_ = std::thread(std::move(report));
}

void Service::Submit(uint32_t opcode, Fdisk::LdmWinBlock& block) {
    const uint32_t status = Carry(opcode, block, block.Address());
    // The word at 16 is an address inside the block, and subtracting the block's own address turns
    // it into an offset: 0x5040 in a block at 0x5000 gives 0x40.
    const uint32_t context = block.Le32(16) - block.Address();
    const Fdisk::LdmWinWord result = ResultOf(opcode);
    Fdisk::LdmWinApi* api = &Fdisk::LdmWinApi::Instance();
    // The task's end is reported before the request's: once the engine sees
    // the request done, this thread calls nothing more.
    Complete([api, context, status, result, opcode] {
        api->OnTaskCompletion(opcode, status, 0, 0);
        api->OnRequestComplete(context, status, result);
    });
}

void Service::ReleaseResult(Fdisk::LdmWinWord) { ++releasedResults; }

// Adds one volume, its plexes and a subdisk for each disk in the block. Layout 1 with 2 disks
// gives two plexes of one subdisk each; layout 3 with 3 disks gives one plex holding three.
void Service::CreateVolume(const Fdisk::LdmWinBlock& block) {
    const uint64_t size = block.Le64(64);
    const uint32_t layout = block.Le32(72);
    const uint32_t n = block.Le32(80);
    const uint64_t volume = nextRid_++;
    // Volume names are numbered from the rid: 0x1000 gives "Volume5" and 0x1003 gives "Volume8".
    const std::string name = "Volume" + std::to_string(volume - 0x1000 + 5);
    const bool mirrored = layout == 1;
    const uint32_t plexCount = mirrored ? n : 1;
    AddObject(1, volume, name, VolumeData(volume, name, size, plexCount, layout == 2 ? 4 : 3));
    // One plex (or one per mirror); striped and RAID-5 plexes one column a disk.
    const uint8_t plexLayout = layout == 3 ? 1 : layout == 2 ? 3 : 2;
    uint64_t plex = 0, offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A mirror opens a new plex on every pass, other layouts only on the first, so later
        // subdisks join the plex already open.
        if (i == 0 || mirrored) {
            plex = nextRid_++;
            offset = 0;
            const std::string plexName = name + "-0" + std::to_string(i + 1);
            AddObject(2, plex, plexName, PlexData(plex, plexName, volume, plexLayout, mirrored ? 1 : n,
                                                  layout == 3 || layout == 2 ? 128 : 0, layout == 3 || layout == 2 ? n : 0));
        }
        // Disk entries are 16 bytes each, a rid followed by a sector count: entry 2 has its rid at
        // 136 and its count at 144.
        const uint64_t disk = block.Le64(104 + 16 * i);
        const uint64_t sectors = block.Le64(112 + 16 * i);
        const uint64_t sub = nextRid_++;
        const std::string subName = "Disk-0" + std::to_string(i + 1);
        // nextStart_ is shared by all disks and only moves forward, so new subdisks never overlap,
        // even when two fall on the same disk.
        AddObject(3, sub, subName, SubdiskData(sub, subName, plex, disk, nextStart_, offset, sectors, i));
        nextStart_ += sectors;
        // Only layout 4 places its pieces end to end: after a piece of 100 sectors the next has
        // offset 100. In the other layouts every piece keeps offset 0.
        if (layout == 4) offset += sectors;
    }
}

// The number in the disk's name selects the image: "Harddisk1" takes settings.images[1]. A bad
// name, an index out of range or a failed conversion all give status 1.
uint32_t Service::EncapsulateImage(const Fdisk::LdmWinBlock& block) {
    // The disk's name: up to 32 bytes at 32, "Harddisk<n>".
    std::string name;
    for (size_t i = 32; i < 64 && i < block.bytes.size() && block.bytes[i]; ++i) name += char(block.bytes[i]);
    const std::string prefix = "Harddisk";
    // Requires at least one digit and nothing but digits after the prefix, so "Harddisk" and
    // "Harddisk1x" are refused before strtoul runs.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        return 1;
    const unsigned long index = std::strtoul(name.c_str() + prefix.size(), nullptr, 10);
    if (index >= settings.images.size()) return 1;
    ImageDriver image;
    if (!image.Open(settings.images[index]).IsEmpty()) return 1;
    return image.Convert(true).IsEmpty() ? 0 : 1;
}

// Must succeed before Convert, which uses the session and the driver state filled here. The
// refresh comes before the model is taken, so that the model is built on the added image.
Common::Error ImageDriver::Open(const std::string& path) {
    Common::Error e = session_.AddImage(path, false);
    if (!e.IsEmpty()) return e;
    session_.Refresh();
    Fdisk::LdmComputer& model = Fdisk::LdmModelOf(session_.GetComputer(), model_);
    return driver_.ProcessRawDisks(session_.GetComputer().GetDiskMap(), model.lowerLayer);
}

Common::Error ImageDriver::Convert(bool rawWay) {
    Fdisk::Computer& computer = session_.GetComputer();
    const Fdisk::DiskMap disks = computer.GetDiskMap();
    if (rawWay)
        for (const auto& item : disks) item.second->GetProperties().Put(Fdisk::Keys::kEmulated, true);
    // The partitions and free spaces of the disks' tables.
    Fdisk::Layer portions;
    // Keeps only the portions whose disk is in the map being converted. The disk id comes from the
    // MBR part if there is one, otherwise from the GPT part, and is 0 with neither.
    for (const auto& item : driver_.GetLdmComputer().lowerLayer) {
        Fdisk::LdmLowerLayerVisitor v(item.second);
        const uint32_t on = v.mbr ? v.mbr->diskId : v.gpt ? v.gpt->diskId : 0;
        if (disks.count(on)) portions.emplace(item.first, item.second);
    }
    Fdisk::VarContainer bag;
    bag.Put(Fdisk::Keys::kRealOperation, true);
    return driver_.ConvertDisk(&computer.GetFactory(), disks, portions, bag);
}

Common::Layout::ByteView Service::RootGroup() {
    // With settings.rootGroup off a test hides the group here, while FindGroup and NextGroup still
    // return it.
    if (!settings.rootGroup || group_.empty()) return {};
    return Common::Layout::ByteView(group_.data(), group_.size());
}

Common::Layout::ByteView Service::FindGroup(const std::string& name) {
    if (group_.empty() || name != groupName_) return {};
    return Common::Layout::ByteView(group_.data(), group_.size());
}

void Service::StartGroups(Cursor& cursor) { cursor.fill(0); }

Common::Layout::ByteView Service::NextGroup(Cursor& cursor) {
    // The first call sees 0 and returns the group, and the increment makes the next call end the
    // walk.
    if (group_.empty() || cursor[0]++ != 0) return {};
    return Common::Layout::ByteView(group_.data(), group_.size());
}

// The views borrow the object's own buffers, so they are valid only until it is removed or its
// records are resized. With nullData set the data view stays empty.
Fdisk::LdmWinElement Service::View(const Object& o) {
    Fdisk::LdmWinElement element;
    element.element = Common::Layout::ByteView(o.element.data(), o.element.size());
    element.header = Common::Layout::ByteView(o.header.data(), o.header.size());
    if (!o.nullData) element.data = Common::Layout::ByteView(o.data.data(), o.data.size());
    return element;
}

void Service::StartObjects(Common::Layout::ByteView, Cursor& cursor) { cursor.fill(0); }

// The cursor's first 8 bytes hold the index of the next object, copied with memcpy because the
// cursor is plain storage. The index is a position in the list, so removing an earlier object
// during a walk makes the walk skip one.
Fdisk::LdmWinElement Service::NextObject(Cursor& cursor) {
    uint64_t index = 0;
    std::memcpy(&index, cursor.data(), sizeof index);
    if (index >= objects_.size()) return {};
    auto it = objects_.begin();
    std::advance(it, long(index));
    ++index;
    std::memcpy(cursor.data(), &index, sizeof index);
    return View(*it);
}

void Service::StartDisks(Cursor& cursor) { cursor.fill(0); }

Fdisk::LdmWinElement Service::NextDisk(Cursor& cursor) {
    uint64_t index = 0;
    std::memcpy(&index, cursor.data(), sizeof index);
    if (index >= disks_.size()) return {};
    ++index;
    std::memcpy(cursor.data(), &index, sizeof index);
    // The index was already advanced for the next call, hence the - 1.
    return View(disks_[index - 1]);
}

}  // namespace DmioStandin
