// libFuzzer target of the NTFS processor: the input is a list of patches
// to a small volume mkntfs made at test time (its path in
// WZT_NTFS_FUZZ_SEED), so that every run reaches the records, run lists,
// attribute lists and bitmaps instead of failing at the boot sector.  Each
// patch is a 24-bit offset, a length byte and that many bytes.  On the
// patched volume the read through a snapshot announcing the patched sectors,
// the full read, the used-cluster bitmap, a label written in place, a
// finalize that marks it dirty, a copy onto a second disk, the directory walk
// of a file callback, a copy filtered to every other file and the same
// selection copied by the resize run; then FileRecord::Load,
// the attribute list and the run-list readers run over the patched first
// user records directly.  Errors are expected; crashes, hangs and
// allocations sized from the bytes are not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "../plain_snapshot.h"
#include "fdisk/simple_disk.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/request.h"

namespace {

const std::vector<uint8_t>& Seed() {
    static const std::vector<uint8_t> seed = [] {
        const char* path = std::getenv("WZT_NTFS_FUZZ_SEED");
        std::ifstream in(path ? path : "", std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return seed;
}

resizer::PartitionInfo Region(Fdisk::SimpleDisk* disk, uint64_t sectors) {
    resizer::PartitionInfo info;
    info.disk = disk;
    info.sectorSize = 512;
    info.sectorCount = sectors;
    info.kind = resizer::NTFSProcessor::kKind;
    return info;
}

// The read through a snapshot that announces the patched sectors as changing.
void Snapshot(Fdisk::MemoryDisk& disk, uint64_t sectors, const std::vector<uint64_t>& changed) {
    resizer_test::PlainSnapshot snapshot(&disk);
    snapshot.changes = changed;
    resizer::PartitionInfo info = Region(&snapshot, sectors);
    Common::DropError(resizer::QuerySnapshotInfo(info, &snapshot));
}

void Requests(Fdisk::MemoryDisk& disk, uint64_t sectors) {
    for (uint32_t flags : {0x9u, 0x18u, 0x2018u}) {
        resizer::PartitionInfo info = Region(&disk, sectors), out;
        resizer::Bitmap bitmap;
        resizer::ResizeRequest request;
        request.flags = flags;
        request.source = &info;
        request.destination = &out;
        request.bitmap = &bitmap;
        Common::DropError(resizer::RunRequest(request));   // failures are the point
    }
    {
        // A copy onto a second disk a little larger than the volume.
        Fdisk::MemoryDisk second(sectors + 64, 512);
        resizer::PartitionInfo from = Region(&disk, sectors), to = Region(&second, sectors + 64);
        resizer::OperationParameters copy;
        copy.fs = resizer::NTFSProcessor::kKind;
        uint8_t copyPartly = 0;
        Common::DropError(resizer::ResizeFileSystem(to, from, copy, &copyPartly));
    }
    resizer::PartitionInfo info = Region(&disk, sectors);
    resizer::OperationParameters params;
    params.setVolumeLabel = 1;
    const char16_t label[] = u"a fuzzed label of forty units, cut short";
    std::copy(std::begin(label), std::end(label), params.volumeLabel);
    uint8_t partly = 0;
    Common::DropError(resizer::SetLabelWithResize(info, params, &partly));
    resizer::PartitionInfo again = Region(&disk, sectors);
    resizer::OperationParameters dirty;
    dirty.markDirty = 1;
    resizer::ResizeRequest finalize;
    finalize.flags = 0x9 | resizer::kReqFinalize;
    finalize.source = &again;
    finalize.destination = &again;
    finalize.params = &dirty;
    Common::DropError(resizer::RunRequest(finalize));
}

// Takes every file and asks about every directory's contents, reading the
// short name and link count the adapter offers.
class AskEverything : public resizer::FileCallback {
public:
    uint32_t ChooseFile(resizer::BackupFileInfo* file) override {
        (void)file->short_name();
        (void)file->link_count();
        return resizer::kTakeAndAsk;
    }
};

// The directory walk of a file callback.
void Walk(Fdisk::MemoryDisk& disk, uint64_t sectors) {
    resizer::NTFSProcessor p;
    p.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    AskEverything callback;
    try {
        p.ReadSuperblock();
        p.SetFileCallback(&callback, 0);
    } catch (const Common::Error&) {
    }
}

// The record toolkit straight on records 0-40 of the patched volume.
void Records(Fdisk::MemoryDisk& disk, uint64_t sectors) {
    resizer::NTFSProcessor p;
    p.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    try {
        p.ReadSuperblock();
        p.ReadSystemFiles();
    } catch (const Common::Error&) {
        return;
    }
    resizer::FileRecord record(&p, true);
    for (uint32_t n = 0; n < 40 && n < p.recordCount; ++n) {
        try {
            record.Load(n);
            if (!record.InUse()) continue;
            for (const uint8_t* a = record.Atributes(); resizer::ntfs::AttrType(a) != resizer::ntfs::kAttrEnd;
                 a += resizer::ntfs::AttrLength(a)) {
                if (!resizer::ntfs::IsNonResident(a)) continue;
                resizer::CountingRunlist runs(&p, a);
                uint32_t lcn, length;
                while (runs.Next(lcn, length)) {
                }
            }
            if (record.BaseReference() != 0) continue;
            resizer::Attrlist attrs(record);
            resizer::StoredRunlist list;
            (void)resizer::LoadAttrRunlist(list, attrs, resizer::ntfs::kAttrData, nullptr, 0);
        } catch (const Common::Error&) {
            record.Invalidate();
        }
    }
}

// Every other user file.
resizer::Bitmap EveryOtherFile() {
    resizer::Bitmap keep;
    keep.Resize(4096);
    for (uint32_t n = 0; n < keep.Bits(); ++n) keep.Set(n, n < 16 || n % 2 == 0);
    return keep;
}

// The same selection carried out by a copy onto a second disk: records
// freed while they are rewritten, roots pruned, indexes rebuilt on the copy.
void FilteredCopy(Fdisk::MemoryDisk& disk, uint64_t sectors) {
    Fdisk::MemoryDisk second(sectors + 64, 512);
    resizer::Bitmap keep = EveryOtherFile();
    resizer::PartitionInfo from = Region(&disk, sectors), to = Region(&second, sectors + 64);
    resizer::OperationParameters params;
    params.fs = resizer::NTFSProcessor::kKind;
    uint8_t partly = 0;
    resizer::ResizeRequest request;
    request.flags = 0x518 | resizer::kReqFileFilter;
    request.params = &params;
    request.source = &from;
    request.destination = &to;
    request.partlyWritten = &partly;
    request.filterOrBlocks = &keep;
    Common::DropError(resizer::RunRequest(request));
}

// A copy filtered to every other user file: records freed, bitmaps
// written, directory roots pruned and indexes rebuilt over the patched bytes.
void Filter(Fdisk::MemoryDisk& disk, uint64_t sectors) {
    resizer::Bitmap keep = EveryOtherFile();
    resizer::PartitionInfo info = Region(&disk, sectors);
    resizer::OperationParameters params;
    resizer::ResizeRequest request;
    request.flags = 0x9 | resizer::kReqFinalize | resizer::kReqFileFilter;
    request.source = &info;
    request.destination = &info;
    request.params = &params;
    request.filterOrBlocks = &keep;
    Common::DropError(resizer::RunRequest(request));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t>& seed = Seed();
    if (seed.size() < 4096) std::abort();   // no seed volume: the run proves nothing
    const uint64_t sectors = seed.size() / 512;
    Fdisk::MemoryDisk disk(sectors, 512);
    std::memcpy(disk.Bytes().data(), seed.data(), size_t(sectors) * 512);
    std::vector<uint64_t> changed;
    for (size_t at = 0; at + 4 <= size;) {
        const uint32_t offset = uint32_t(data[at] | data[at + 1] << 8 | data[at + 2] << 16);
        const uint32_t length = data[at + 3];
        at += 4;
        const size_t n = std::min<size_t>({length, size - at, disk.Bytes().size() - std::min<size_t>(offset, disk.Bytes().size())});
        std::memcpy(disk.Bytes().data() + std::min<size_t>(offset, disk.Bytes().size()), data + at, n);
        changed.push_back(offset / 512);
        at += length;
    }
    Snapshot(disk, sectors, changed);
    Fdisk::MemoryDisk filtered(sectors, 512);
    filtered.Bytes() = disk.Bytes();
    Filter(filtered, sectors);
    FilteredCopy(disk, sectors);
    Requests(disk, sectors);
    Records(disk, sectors);
    Walk(disk, sectors);
    return 0;
}
