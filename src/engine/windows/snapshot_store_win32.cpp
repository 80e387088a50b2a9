// Keeps old sector data in one temporary file that the whole process shares, counted by Acquire
// and Release under a global lock. PrepareFor or Append makes the file when it is first needed.
// Append sends whole sectors to the file and lets a partial tail wait in the write buffer, so the
// data's logical end is bytesWritten_ plus bytesWaiting_. Data is only ever added, so an offset
// handed out by Append stays good for Read, which joins the file's part and the waiting part. The
// file position and the counters are shared, so these methods work under the store's own lock_.
#define WZT_SOURCE_ID 0x00E07003
#include "engine/windows/snapshot_store.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/volume_errors.h"
#include "engine/windows/frzcore_api.h"

namespace Engine {
namespace {

// Starting size of the write buffer; MakeFile raises it to one sector where sectors are larger.
constexpr size_t kWriteBufferBytes = 64 * 1024;

SnapshotStore* g_store = nullptr;
Common::CriticalSection g_storeLock;

Fdisk::Error SystemFailure(uint32_t site1, uint32_t site2, uint32_t code, DWORD systemError) {
    Fdisk::Error error = VolumeError(site1, site2, code);
    error.AddWin32Cause(int32_t(systemError));
    return error;
}

// Both character types are 16 bits wide on Windows. The pointer lasts only as long as the string
// is unchanged.
const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// The aligned start of a heap block of `size` bytes and `alignment` more.
uint8_t* AlignUp(void* block, size_t alignment) {
    // The mask works only for powers of two. With an alignment of 0x200, address 0x1010 becomes
    // 0x120F and then 0x1200.
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    return reinterpret_cast<uint8_t*>((address + alignment - 1) & ~uintptr_t(alignment - 1));
}

}  // namespace

SnapshotStore* SnapshotStore::Acquire() {
    Common::CriticalSectionLock guard(g_storeLock);
    if (g_store) {
        ++g_store->references_;
        return g_store;
    }
    // A new store starts with one reference, which is the caller's. If memory runs out the result
    // is null, and the next call tries again.
    g_store = new (std::nothrow) SnapshotStore();
    return g_store;
}

void SnapshotStore::Release() {
    // Dropping the count and clearing g_store under the global lock keeps Acquire from handing out
    // a store that is being destroyed.
    Common::CriticalSectionLock guard(g_storeLock);
    if (--references_ != 0) return;
    if (g_store == this) g_store = nullptr;
    delete this;
}

SnapshotStore::SnapshotStore() = default;

SnapshotStore::~SnapshotStore() {
    // Bytes still waiting in the buffer are not written first, because closing deletes the file
    // anyway.
    if (file_) CloseHandle(file_);
    std::free(writeBufferBlock_);
}

Common::Error SnapshotStore::FindFolder() {
    if (folderFound_) return Common::Error();
    // The store goes into the system's temporary folder.
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH, folder);
    // GetTempPathW returns 0 on failure and the needed length when the buffer is too small; the
    // second case sets no error code, so one is supplied.
    if (length == 0 || length >= MAX_PATH) {
        const DWORD cause = length == 0 ? GetLastError() : DWORD(ERROR_BUFFER_OVERFLOW);
        return SystemFailure(WZT_SITE(1), kErrSnapTempFolder, cause);
    }
    path_.assign(reinterpret_cast<const char16_t*>(folder), length);
    folder_ = true;
    folderFound_ = true;
    uint32_t number = 0;
    // A folder whose volume cannot be determined is no error: the number 0 matches no member in
    // PrepareFor.
    if (sbGetVolumeNumber(path_.c_str(), &number) != Frz::kStatusSuccess) number = 0;
    volumeNumber_ = number;
    return Common::Error();
}

Common::Error SnapshotStore::PrepareFor(uint32_t volumeNumber, uint64_t& fileId) {
    fileId = 0;
    Common::CriticalSectionLock guard(lock_);
    Common::Error found = FindFolder();
    if (!found.IsEmpty()) return found;
    // The file id stays 0 here, which tells the member that the store does not write to its
    // volume.
    if (volumeNumber == 0 || volumeNumber != volumeNumber_) return Common::Error();
    // The store lies on this member's volume: its file exists before the
    // snapshot does, so its own writes are known and its space is there.
    Common::Error made = MakeFile();
    if (!made.IsEmpty()) return made;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file_, &information))
        return SystemFailure(WZT_SITE(2), kErrSnapTempInfo, GetLastError());
    // The two halves form one 64-bit id: high 1 and low 2 give 0x100000002.
    fileId = (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return Common::Error();
}

Common::Error SnapshotStore::MakeFile() {
    // A set file_ means that the sector size and the buffer are ready too, because it is assigned
    // only after they are.
    if (file_) return Common::Error();
    Common::Error found = FindFolder();
    if (!found.IsEmpty()) return found;
    std::u16string folder = path_;
    if (folder_) {
        wchar_t name[MAX_PATH + 1] = {};
        // Passing 0 makes Windows pick a unique name and create the file, so CreateFileW below
        // normally opens an existing one.
        if (!GetTempFileNameW(Wide(path_), L"cvn", 0, name))
            return SystemFailure(WZT_SITE(3), kErrSnapTempName, GetLastError());
        path_ = reinterpret_cast<const char16_t*>(name);
        folder_ = false;
    } else {
        // An earlier attempt got as far as naming the file, so path_ no longer names the folder.
        // The folder is cut out of it again: C:\Temp\a.tmp gives C:\Temp\.
        const size_t slash = folder.find_last_of(u"/\\");
        folder = slash == std::u16string::npos ? std::u16string() : folder.substr(0, slash + 1);
    }
    // Unbuffered writes are whole sectors of the folder's volume.
    if (folder.size() >= 3 && folder[1] == u':') {
        const std::u16string root = folder.substr(0, 3);
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
        // Only a power of two from 512 up is accepted, as AlignUp needs one; otherwise sectorSize_
        // stays at 512.
        if (GetDiskFreeSpaceW(Wide(root), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
            bytesPerSector >= 512 && (bytesPerSector & (bytesPerSector - 1)) == 0)
            sectorSize_ = bytesPerSector;
    }
    HANDLE file = CreateFileW(Wide(path_), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_NO_BUFFERING | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return SystemFailure(WZT_SITE(4), kErrSnapTempCreate, GetLastError());
    // This is a multiple of the sector size, so a full buffer can be flushed without a rest.
    writeBufferSize_ = std::max<size_t>(kWriteBufferBytes, sectorSize_);
    writeBufferBlock_ = std::malloc(writeBufferSize_ + sectorSize_ - 1);
    if (!writeBufferBlock_) {
        CloseHandle(file);
        return VolumeError(WZT_SITE(5), kErrSnapMemory);
    }
    writeBuffer_ = AlignUp(writeBufferBlock_, sectorSize_);
    file_ = file;
    sizeLimit_ -= sizeLimit_ % sectorSize_;
    return Common::Error();
}

Common::Error SnapshotStore::WriteAt(uint64_t offset, const uint8_t* data, size_t bytes) {
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN))
        return SystemFailure(WZT_SITE(6), kErrSnapTempWrite, GetLastError());
    while (bytes != 0) {
        // Each chunk is at most 1 GiB, which fits a DWORD and is itself a whole number of sectors,
        // so a split write stays valid without system buffering.
        const DWORD chunk = DWORD(std::min<size_t>(bytes, 0x40000000u));
        DWORD written = 0;
        if (!WriteFile(file_, data, chunk, &written, nullptr))
            return SystemFailure(WZT_SITE(7), kErrSnapTempWrite, GetLastError());
        if (written != chunk) return VolumeError(WZT_SITE(8), kErrSnapTempShortWrite);
        data += chunk;
        bytes -= chunk;
    }
    return Common::Error();
}

// Writes the whole sectors waiting in the write buffer; the partial rest
// moves to the buffer's start.
Common::Error SnapshotStore::FlushWholeSectors() {
    // With 512-byte sectors and 1300 bytes waiting, 1024 are written and 276 stay. The counters
    // change only after the write succeeds, so a failed flush loses nothing.
    const size_t whole = bytesWaiting_ - bytesWaiting_ % sectorSize_;
    if (whole == 0) return Common::Error();
    Common::Error written = WriteAt(bytesWritten_, writeBuffer_, whole);
    if (!written.IsEmpty()) return written;
    bytesWritten_ += whole;
    bytesWaiting_ -= uint32_t(whole);
    std::memmove(writeBuffer_, writeBuffer_ + whole, bytesWaiting_);
    return Common::Error();
}

Common::Error SnapshotStore::Append(const uint8_t* data, size_t bytes, uint64_t& offset) {
    Common::CriticalSectionLock guard(lock_);
    Common::Error made = MakeFile();
    if (!made.IsEmpty()) return made;
    // Offsets count waiting bytes as if they were already in the file. Later flushes put them at
    // exactly that place, so the offset does not change.
    offset = bytesWritten_ + bytesWaiting_;
    // Straight to the file: nothing waits and the data is sector-aligned
    // in memory; the partial tail goes to the buffer.
    if (bytesWaiting_ == 0 && reinterpret_cast<uintptr_t>(data) % sectorSize_ == 0) {
        const size_t whole = bytes - bytes % sectorSize_;
        if (whole != 0) {
            Common::Error written = WriteAt(bytesWritten_, data, whole);
            if (!written.IsEmpty()) return written;
            bytesWritten_ += whole;
            data += whole;
            bytes -= whole;
        }
    }
    while (bytes != 0) {
        const size_t room = writeBufferSize_ - bytesWaiting_;
        const size_t take = std::min(room, bytes);
        std::memcpy(writeBuffer_ + bytesWaiting_, data, take);
        bytesWaiting_ += uint32_t(take);
        data += take;
        bytes -= take;
        if (bytesWaiting_ == writeBufferSize_) {
            Common::Error flushed = FlushWholeSectors();
            if (!flushed.IsEmpty()) return flushed;
        }
    }
    return Common::Error();
}

Common::Error SnapshotStore::Read(uint64_t offset, uint8_t* data, size_t bytes) {
    Common::CriticalSectionLock guard(lock_);
    // The last test catches a sum that wraps past 64 bits and would otherwise seem to lie inside
    // the data.
    if (!file_ || offset + bytes > bytesWritten_ + bytesWaiting_ || offset + bytes < offset)
        return VolumeError(WZT_SITE(9), kErrSnapTempShortRead);
    // What the file holds: read whole sectors into an aligned block.
    if (offset < bytesWritten_) {
        // The range is widened to whole sectors. For 100 bytes at offset 700 with 512-byte
        // sectors, 512 to 1024 is read and the copy starts 188 bytes into the block.
        const size_t fromFile = size_t(std::min<uint64_t>(bytes, bytesWritten_ - offset));
        const uint64_t first = offset - offset % sectorSize_;
        const uint64_t end = offset + fromFile;
        const uint64_t last = (end + sectorSize_ - 1) / sectorSize_ * sectorSize_;
        const size_t span = size_t(last - first);
        void* block = std::malloc(span + sectorSize_ - 1);
        if (!block) return VolumeError(WZT_SITE(10), kErrSnapMemory);
        uint8_t* aligned = AlignUp(block, sectorSize_);
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(first);
        DWORD got = 0;
        Common::Error result;
        if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !ReadFile(file_, aligned, DWORD(span), &got, nullptr))
            result = SystemFailure(WZT_SITE(11), kErrSnapTempRead, GetLastError());
        else if (got < end - first)
            result = VolumeError(WZT_SITE(12), kErrSnapTempShortRead);
        else
            std::memcpy(data, aligned + (offset - first), fromFile);
        std::free(block);
        if (!result.IsEmpty()) return result;
        offset += fromFile;
        data += fromFile;
        bytes -= fromFile;
    }
    // What still waits in the write buffer.
    if (bytes != 0) std::memcpy(data, writeBuffer_ + (offset - bytesWritten_), bytes);
    return Common::Error();
}

Common::Error SnapshotStore::GrowToLimit() {
    Common::CriticalSectionLock guard(lock_);
    if (!file_ || sizeLimit_ == 0 || bytesWritten_ + bytesWaiting_ >= sizeLimit_) return Common::Error();
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(sizeLimit_);
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file_))
        return SystemFailure(WZT_SITE(13), kErrSnapTempWrite, GetLastError());
    return Common::Error();
}

}  // namespace Engine
