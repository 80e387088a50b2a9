// Restart pages of the NTFS log file: search, checks, update sequences and
// writing back.
#define WZT_SOURCE_ID 0x00F51306

#include "fsdriver/ntfs/log_file.h"

#include <cstring>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

// Zero needs the first test, because 0 & (0 - 1) is also 0. A real power has one set bit, so
// 0x1000 & 0x0FFF gives 0.
bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// Takes the major version from 0x1C and the minor from 0x1A; version 1.0 counts as the older
// layout, whose client array offset is fixed.
bool IsVersion11(const uint8_t* page) { return Get16(page + 0x1C) == 1 && Get16(page + 0x1A) != 0; }

uint32_t SignificantBits(uint64_t v) {
    uint32_t bits = 0;
    for (; v; v >>= 1) ++bits;
    return bits;
}

}  // namespace

// Reads through the area offset without checking it, so ValidateRestartArea tests that offset
// first.
uint32_t ClientArrayOffset(const uint8_t* page) {
    const uint8_t* area = page + Get16(page + 0x18);
    return IsVersion11(page) ? Get16(area + 0x16) : 0x28;
}

bool ValidateRestartPageHeader(const uint8_t* page, uint64_t offset) {
    const uint32_t systemPage = Get32(page + 0x10);
    const uint32_t logPage = Get32(page + 0x14);
    if (systemPage < 512 || logPage < 512 || !IsPowerOfTwo(systemPage) || !IsPowerOfTwo(logPage)) return false;
    // The first page lies at 0 and the second exactly one system page further, so with 4096-byte
    // pages a nonzero offset other than 4096 is refused.
    if (offset && offset != systemPage) return false;
    const uint16_t major = Get16(page + 0x1C);
    if (major > 1) return false;
    const uint32_t areaOffset = Get16(page + 0x18);
    // The update sequence array holds one number plus one word per sector: for 4096 bytes that is
    // 2 * 9 = 18 bytes, so an array at 30 ends at 48 and the area may not start before it.
    const uint32_t usaEnd = Get16(page + 4) + 2 * (systemPage / 512 + 1);
    return areaOffset % 8 == 0 && areaOffset <= systemPage && areaOffset >= usaEnd;
}

bool ValidateRestartArea(const uint8_t* page) {
    const uint32_t areaOffset = Get16(page + 0x18);
    if (areaOffset > 486) return false;
    const uint8_t* area = page + areaOffset;
    const uint32_t systemPage = Get32(page + 0x10);
    const uint32_t arrayOffset = ClientArrayOffset(page);
    if (arrayOffset % 8 || arrayOffset + areaOffset > 510) return false;
    const uint32_t clients = Get16(area + 0x08);
    if (arrayOffset + clients * kLogClientSize > systemPage) return false;
    if (IsVersion11(page)) {
        const uint32_t length = Get16(area + 0x14);
        if (areaOffset + length > systemPage || length < arrayOffset + clients * kLogClientSize) return false;
    }
    const uint16_t firstFree = Get16(area + 0x0A);
    const uint16_t firstUsed = Get16(area + 0x0C);
    if ((firstFree != kLogNoClient && firstFree >= clients) || (firstUsed != kLogNoClient && firstUsed >= clients))
        return false;
    // A file size of 0x400000 has 23 significant bits, so the field at 0x10 has to read 67 - 23 =
    // 44.
    if (Get32(area + 0x10) != 67 - SignificantBits(Get64(area + 0x18))) return false;
    if (IsVersion11(page) && (Get16(area + 0x26) % 8 || Get16(area + 0x24) % 8)) return false;
    return true;
}

bool ValidateClientLists(const uint8_t* page, bool firstSectorOnly) {
    const uint32_t areaOffset = Get16(page + 0x18);
    const uint8_t* area = page + areaOffset;
    if (firstSectorOnly && areaOffset + Get16(area + 0x14) > 510) return false;
    const uint32_t clients = Get16(area + 0x08);
    const uint8_t* array = area + ClientArrayOffset(page);
    for (uint32_t list : {0x0Au, 0x0Cu}) {
        uint16_t index = Get16(area + list);
        bool first = true;
        for (uint32_t steps = 0; index != kLogNoClient; ++steps) {
            // The step limit breaks cycles: with two clients, a chain 0, 1, 0 is refused at the
            // third visit. The index test comes before the client is addressed.
            if (steps >= clients || index >= clients) return false;
            const uint8_t* client = array + index * kLogClientSize;
            if (first && Get16(client + 0x10) != kLogNoClient) return false;
            first = false;
            index = Get16(client + 0x12);
        }
    }
    return true;
}

bool ApplyLogUpdateSequence(uint8_t* page, uint32_t size) {
    const uint32_t offset = Get16(page + 4);
    const uint32_t count = Get16(page + 6);
    if (offset <= 7 || count == 0 || offset + 2 * count > size) return false;
    const uint16_t old = Get16(page + offset);
    // The number skips 0 on wrapping, because RemoveLogUpdateSequence refuses a page whose number
    // is 0.
    const uint16_t number = old == 0xFFFF ? 1 : uint16_t(old + 1);
    Put16(page + offset, number);
    for (uint32_t i = 1; i < count && 512 * i <= size; ++i) {
        uint8_t* last = page + 512 * i - 2;
        // The sector's own last word is saved before the number replaces it; the other order would
        // lose it.
        Put16(page + offset + 2 * i, Get16(last));
        Put16(last, number);
    }
    return true;
}

bool RemoveLogUpdateSequence(uint8_t* page, uint32_t size, uint32_t minimumOffset) {
    const uint32_t offset = Get16(page + 4);
    const uint32_t count = Get16(page + 6);
    if (count != size / 512 + 1 || offset < minimumOffset || offset + 2 * count > 510) return false;
    const uint16_t number = Get16(page + offset);
    if (number == 0) return false;
    // All sectors are compared before one is restored, so a false result leaves the page as it was
    // read, which ReadRestartPage depends on.
    for (uint32_t i = 1; i < count; ++i)
        if (Get16(page + 512 * i - 2) != number) return false;
    for (uint32_t i = 1; i < count; ++i) Put16(page + 512 * i - 2, Get16(page + offset + 2 * i));
    return true;
}

LogFile::LogFile(NTFSDriver& driver) : record_(driver.GetFileRecordTable(), kRecordLogFile) {
    data_ = record_->FindAttribute(kAttrData);
    if (!data_) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
}

uint32_t LogFile::ReadAt(uint64_t offset, uint32_t count, uint8_t* out) {
    const uint64_t size = data_->GetSize();
    if (offset >= size) return 0;
    return data_->Read(offset, count, out);
}

bool LogFile::ReadRestartPage(std::vector<uint8_t>& page, uint64_t& offset) {
    uint64_t p = offset;
    // The step matters once: from 0 the next position is 2 * 0 + 512, and doubling alone then
    // gives 1024, 2048 and so on.
    uint64_t step = p == 0 ? 512 : 0;
    const uint64_t size = data_->GetSize();
    while (p < size) {
        // Room behind the first sector: the area checks read a restart area
        // that starts as late as byte 486 in full.
        uint8_t first[1024] = {};
        if (ReadAt(p, 512, first) < 512) break;
        const uint32_t tag = Get32(first);
        if (tag == kLogTagRecord) return false;
        if (tag == kLogTagRestart || tag == kLogTagCheck) {
            // Set before the checks, so after a failed search the caller's offset may name the
            // last tagged page that was refused.
            offset = p;
            bool found = false;
            if (ValidateRestartPageHeader(first, p) && ValidateRestartArea(first)) {
                const uint32_t pageSize = Get32(first + 0x10);
                page.assign(first, first + 512);
                page.resize(pageSize);
                if (pageSize == 512 || ReadAt(p + 512, pageSize - 512, page.data() + 512) == pageSize - 512) {
                    // A failed removal does not reject the page. It stays as read, and its client
                    // lists are then accepted just when the area ends within the first 510 bytes.
                    const bool unprotected = RemoveLogUpdateSequence(page.data(), pageSize, kLogMinimumUsaOffset);
                    const uint8_t* area = page.data() + Get16(page.data() + 0x18);
                    found = !(tag == kLogTagRestart && Get16(area + 0x0C) != kLogNoClient &&
                              !ValidateClientLists(page.data(), !unprotected));
                }
            }
            // A CHKD page that fails the checks is still returned, cut to its first 512 bytes;
            // WriteRestartPage accepts that short form.
            if (!found && tag == kLogTagCheck) {
                page.assign(first, first + 512);
                found = true;
            }
            if (found) return true;
        }
        p = 2 * p + step;
        step = 0;
    }
    return false;
}

bool LogFile::WriteRestartPage(const std::vector<uint8_t>& page, uint64_t offset) {
    const uint32_t size = uint32_t(page.size());
    const uint32_t tag = Get32(page.data());
    std::vector<uint8_t> copy = page;
    if (size == Get32(page.data() + 0x10)) {
        if (!ValidateRestartPageHeader(page.data(), offset) || !ValidateRestartArea(page.data())) return false;
        const uint8_t* area = page.data() + Get16(page.data() + 0x18);
        if (tag == kLogTagRestart) {
            if (Get16(area + 0x0C) == kLogNoClient) return false;
            // Protecting and unprotecting the copy is a trial: it shows that ReadRestartPage could
            // undo what gets written. The real protection follows below, so a sequence number of 5
            // is stored as 7.
            if (!ApplyLogUpdateSequence(copy.data(), size) ||
                !RemoveLogUpdateSequence(copy.data(), size, kLogMinimumUsaOffset) ||
                !ValidateClientLists(copy.data(), false))
                return false;
        } else if (tag != kLogTagCheck) {
            return false;
        }
        if (!ApplyLogUpdateSequence(copy.data(), size)) return false;
    } else if (size != 512 || tag != kLogTagCheck || offset % 512) {
        return false;
    }
    return data_->Write(offset, size, copy.data()) == size;
}

}  // namespace FsDriver::Ntfs
