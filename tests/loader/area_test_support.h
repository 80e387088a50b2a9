// Builds a small loader area on a memory disk for the directory tests: an
// MBR with one partition and the loader record, the boot sector with its
// patch record, the index sector, the map blocks, the file table and the
// files, laid out by the published format (block b -> logical order
// reversed, so the map matters).
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/simple_disk.h"

namespace LoaderTesting {

struct AreaFile {
    std::string name11;   // 11 raw name bytes
    std::vector<uint8_t> data;
};

struct AreaImage {
    std::shared_ptr<Fdisk::MemoryDisk> disk;
    uint32_t partition_start = 64;
    uint32_t partition_sectors = 4000;
    uint32_t spb = 2;
    uint32_t index_sector = 0;        // absolute
    uint32_t second_index_sector = 0; // absolute, 0 without a second copy
    uint32_t boot_sector = 0;         // absolute
};

inline void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// Writes one copy of the area with its index sector at `index_abs` and its
// data area at `data_abs`.
inline void WriteAreaCopy(Fdisk::MemoryDisk& disk, uint32_t spb, uint32_t index_abs, uint32_t data_abs,
                          const std::vector<AreaFile>& files) {
    const uint32_t block = spb * 512;
    const uint32_t per_block = spb * 128;
    std::vector<std::vector<uint8_t>> logical;
    std::vector<uint8_t> table;
    for (const AreaFile& f : files) {
        const uint32_t first = uint32_t(logical.size());
        for (size_t at = 0; at < f.data.size(); at += block) {
            std::vector<uint8_t> b(block, 0);
            std::memcpy(b.data(), f.data.data() + at, std::min<size_t>(block, f.data.size() - at));
            logical.push_back(b);
        }
        std::vector<uint8_t> e(32, 0);
        std::memcpy(e.data(), f.name11.data(), 11);
        PutLe16(e, 20, uint16_t((first + 2) >> 16));
        PutLe16(e, 26, uint16_t((first + 2) & 0xFFFF));
        PutLe32(e, 28, uint32_t(f.data.size()));
        table.insert(table.end(), e.begin(), e.end());
    }
    const uint32_t table_first = uint32_t(logical.size());
    const uint32_t table_blocks = std::max<uint32_t>(1, uint32_t((table.size() + block - 1) / block));
    table.resize(size_t(table_blocks) * block, 0);
    for (uint32_t k = 0; k < table_blocks; ++k)
        logical.emplace_back(table.begin() + long(k) * block, table.begin() + long(k + 1) * block);
    const uint32_t count = uint32_t(logical.size());
    auto& bytes = disk.Bytes();
    auto put_block = [&](uint32_t number, const std::vector<uint8_t>& b) {
        std::memcpy(bytes.data() + (uint64_t(data_abs) + uint64_t(number) * spb) * 512, b.data(), block);
    };
    // Logical l lives in block count - 1 - l; then the map blocks.
    for (uint32_t l = 0; l < count; ++l) put_block(count - 1 - l, logical[l]);
    uint32_t next = count;
    std::vector<uint32_t> seconds;
    for (uint32_t first = 0; first < count; first += per_block) {
        std::vector<uint8_t> b(block, 0);
        for (uint32_t l = first; l < std::min(count, first + per_block); ++l) PutLe32(b, (l - first) * 4, count - 1 - l);
        put_block(next, b);
        seconds.push_back(next++);
    }
    std::vector<uint8_t> top_block(block, 0);
    for (size_t i = 0; i < seconds.size(); ++i) PutLe32(top_block, i * 4, seconds[i]);
    put_block(next, top_block);
    std::vector<uint8_t> index(512, 0);
    std::memcpy(index.data(), "LKN1", 4);
    PutLe32(index, 4, data_abs);
    PutLe32(index, 16, table_first);
    PutLe16(index, 20, uint16_t(spb));
    PutLe16(index, 22, uint16_t(table_blocks));
    PutLe32(index, 24, next);
    std::memcpy(bytes.data() + uint64_t(index_abs) * 512, index.data(), 512);
}

// A disk of 8192 sectors holding the area (one copy, or two with `mirrored`).
inline AreaImage MakeArea(const std::vector<AreaFile>& files, uint32_t spb = 2, bool mirrored = false) {
    AreaImage image;
    image.spb = spb;
    image.disk = std::make_shared<Fdisk::MemoryDisk>(8192);
    auto& bytes = image.disk->Bytes();
    // MBR: one partition, the loader record pointing at the boot sector.
    std::vector<uint8_t> mbr(512, 0);
    mbr[446 + 4] = 0x0C;
    PutLe32(mbr, 446 + 8, image.partition_start);
    PutLe32(mbr, 446 + 12, image.partition_sectors);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    image.boot_sector = image.partition_start + 2;
    image.index_sector = image.partition_start + 4;
    PutLe32(mbr, 0x1AA, image.boot_sector);
    mbr[0x1B2] = 0x80;
    PutLe16(mbr, 0x1B6, 14);
    uint8_t sum = 0;
    for (size_t i = 0x1AA; i < 0x1B8; ++i) sum = uint8_t(sum + mbr[i]);
    mbr[0x1B5] = uint8_t(0x100 - sum);
    std::memcpy(bytes.data(), mbr.data(), 512);
    WriteAreaCopy(*image.disk, spb, image.index_sector, image.partition_start + 100, files);
    std::vector<uint8_t> boot(512, 0);
    PutLe32(boot, 113 + 72, image.index_sector);
    if (mirrored) {
        image.second_index_sector = image.partition_start + 6;
        WriteAreaCopy(*image.disk, spb, image.second_index_sector, image.partition_start + 2000, files);
        // Every pair location set; (4,0) (entry 7) names the second copy.
        for (uint32_t k = 0; k < 18; ++k) PutLe32(boot, 113 + 4 * k, image.partition_start + 3000 + k);
        PutLe32(boot, 113 + 4 * 7, image.second_index_sector);
    }
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::memcpy(bytes.data() + uint64_t(image.boot_sector) * 512, boot.data(), 512);
    return image;
}

inline std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = uint8_t(seed + i * 31 + (i >> 8));
    return out;
}

}  // namespace LoaderTesting
