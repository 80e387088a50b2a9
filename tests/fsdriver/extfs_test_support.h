// A small ext formatter for crafted volumes in memory: 1 KiB blocks, 128-byte
// inodes, every group's bitmaps and inode table packed behind the descriptor
// table in group 0, a root directory of one block.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fdisk/simple_disk.h"
#include "fsdriver/extfs/ext_layout.h"

namespace FsDriverTest {

// Builds a small ext volume straight into a memory disk's bytes, so tests can mount one without
// outside tools. The geometry struct picks size and feature flags, the size helpers turn it into a
// disk length, and the formatter lays everything out. It first assigns blocks while marking them
// in one used map, then writes the root directory and inode, and last derives bitmaps, descriptors
// and superblock totals from that map. A block must therefore be marked before the bitmap loop
// runs.
struct ExtGeometry {
    uint32_t groups = 1;
    uint32_t blocksPerGroup = 1024;
    uint32_t inodesPerGroup = 64;     // a multiple of 8
    uint32_t compat = 0;
    uint32_t incompat = FsDriver::extfs::kIncompatFiletype;
    uint32_t roCompat = 0;
    uint32_t firstMetaBg = 0;         // with META_BG
    uint32_t sectorSize = 512;
};

// Block 0 lies before group 0, hence the extra one: the defaults give 1 + 1024 = 1025 blocks, or
// 2050 sectors of 512 bytes.
inline uint64_t ExtBlockCount(const ExtGeometry& g) { return 1 + uint64_t(g.groups) * g.blocksPerGroup; }
inline uint64_t ExtDiskSectors(const ExtGeometry& g) { return ExtBlockCount(g) * 1024 / g.sectorSize; }

inline void PutLe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Formats the whole disk; returns the block holding the root directory.
inline uint32_t FormatExt(Fdisk::MemoryDisk& disk, const ExtGeometry& g) {
    using namespace FsDriver::extfs;
    auto& bytes = disk.Bytes();
    std::fill(bytes.begin(), bytes.end(), 0);
    auto block = [&](uint64_t b) { return bytes.data() + b * 1024; };
    const uint32_t dpb = 1024 / 32;
    const bool metaBg = g.incompat & kIncompatMetaBg;
    // Rounds up to whole descriptor blocks: 33 groups need (33 + 31) / 32 = 2. With META_BG only
    // the meta groups below firstMetaBg use this table.
    const uint32_t gdtBlocks = metaBg ? g.firstMetaBg : (g.groups + dpb - 1) / dpb;
    const uint32_t tableBlocks = g.inodesPerGroup / 8;
    std::vector<bool> used(ExtBlockCount(g), false);
    used[0] = true;
    for (uint32_t k = 0; k < 1 + gdtBlocks; ++k) used[1 + k] = true;
    uint64_t next = 2 + gdtBlocks;
    struct Where {
        uint64_t blockBitmap, inodeBitmap, table;
    };
    std::vector<Where> where(g.groups);
    // With the defaults the bitmaps take blocks 3 and 4, the inode table 5 to 12, and the root
    // directory gets 13.
    for (uint32_t grp = 0; grp < g.groups; ++grp) {
        where[grp] = {next, next + 1, next + 2};
        for (uint64_t b = next; b < next + 2 + tableBlocks; ++b) used[b] = true;
        next += 2 + tableBlocks;
    }
    // Meta-group descriptor blocks: the second block of each meta group's
    // first group (every group carries a superblock copy without sparse_super).
    auto descriptorBlock = [&](uint32_t grp) -> uint64_t {
        // With firstMetaBg 1, group 33 belongs to the meta group starting at 32, so its descriptor
        // is in block 1 + 32 * 1024 + 1 = 32770.
        if (grp < gdtBlocks * dpb) return 2 + grp / dpb;
        const uint32_t meta = grp / dpb * dpb;
        return 1 + uint64_t(meta) * g.blocksPerGroup + 1;
    };
    for (uint32_t grp = 0; grp < g.groups; ++grp) {
        used[1 + uint64_t(grp) * g.blocksPerGroup] = true;   // superblock copy
        used[descriptorBlock(grp)] = true;
    }
    const uint64_t rootBlock = next;
    used[rootBlock] = true;

    // Root directory: "." and "..".
    uint8_t* dir = block(rootBlock);
    PutLe32(dir, 2), PutLe16(dir + 4, 12), dir[6] = 1, dir[7] = 2, dir[8] = '.';
    // The last record's length must reach the block's end: 12 + 1012 = 1024.
    PutLe32(dir + 12, 2), PutLe16(dir + 16, 1012), dir[18] = 2, dir[19] = 2, dir[20] = '.', dir[21] = '.';
    // Without the filetype feature this byte is the high half of the name length, so it must be
    // zero.
    if (!(g.incompat & kIncompatFiletype)) dir[7] = dir[19] = 0;
    // Root inode (number 2).
    uint8_t* root = block(where[0].table) + 128;
    PutLe16(root, 0x41ED);
    PutLe32(root + 4, 1024);
    PutLe16(root + 26, 2);
    // Counted in 512-byte units, so one block is 2.
    PutLe32(root + 28, 2);
    if (g.incompat & kIncompatExtents) {
        PutLe32(root + 32, kInodeFlagExtents);
        uint8_t* area = root + 40;
        // One extent used of the four that fit the inode's 60 bytes: 12 + 4 * 12. Depth 0 means
        // the extents follow directly.
        PutLe16(area, kExtentMagic), PutLe16(area + 2, 1), PutLe16(area + 4, 4), PutLe16(area + 6, 0);
        PutLe32(area + 12, 0), PutLe16(area + 16, 1), PutLe16(area + 18, 0), PutLe32(area + 20, uint32_t(rootBlock));
    } else {
        PutLe32(root + 40, uint32_t(rootBlock));
    }

    // Bitmaps and descriptors.
    uint64_t freeBlocks = 0;
    for (uint32_t grp = 0; grp < g.groups; ++grp) {
        uint8_t* bits = block(where[grp].blockBitmap);
        uint32_t freeInGroup = 0;
        for (uint32_t k = 0; k < g.blocksPerGroup; ++k) {
            if (used[1 + uint64_t(grp) * g.blocksPerGroup + k]) bits[k / 8] |= uint8_t(1 << (k % 8));
            else ++freeInGroup;
        }
        // A bitmap block has 8192 bits; those past the group's end are set so they never look
        // free. Neither per-group count may exceed 8192.
        for (uint32_t k = g.blocksPerGroup; k < 8192; ++k) bits[k / 8] |= uint8_t(1 << (k % 8));
        uint8_t* inodeBits = block(where[grp].inodeBitmap);
        uint32_t freeInodes = g.inodesPerGroup;
        if (grp == 0) {
            // Inodes 1 to 11 are taken, so group 0 needs at least 11; the default 64 leaves 53
            // free.
            for (uint32_t k = 0; k < 11; ++k) inodeBits[k / 8] |= uint8_t(1 << (k % 8));
            freeInodes -= 11;
        }
        for (uint32_t k = g.inodesPerGroup; k < 8192; ++k) inodeBits[k / 8] |= uint8_t(1 << (k % 8));
        uint8_t* d = block(descriptorBlock(grp)) + (grp % dpb) * 32;
        PutLe32(d, uint32_t(where[grp].blockBitmap));
        PutLe32(d + 4, uint32_t(where[grp].inodeBitmap));
        PutLe32(d + 8, uint32_t(where[grp].table));
        PutLe16(d + 12, uint16_t(freeInGroup));
        PutLe16(d + 14, uint16_t(freeInodes));
        PutLe16(d + 16, grp == 0 ? 1 : 0);
        freeBlocks += freeInGroup;
    }

    uint8_t* sb = bytes.data() + 1024;
    PutLe32(sb + 0, g.groups * g.inodesPerGroup);
    PutLe32(sb + 4, uint32_t(ExtBlockCount(g)));
    PutLe32(sb + 12, uint32_t(freeBlocks));
    PutLe32(sb + 16, g.groups * g.inodesPerGroup - 11);
    PutLe32(sb + 20, 1);
    PutLe32(sb + 32, g.blocksPerGroup);
    PutLe32(sb + 36, g.blocksPerGroup);
    PutLe32(sb + 40, g.inodesPerGroup);
    PutLe16(sb + 56, kSuperMagic);
    PutLe16(sb + 58, 1);
    // Revision 1 makes the inode size and feature fields below count.
    PutLe32(sb + 76, 1);
    PutLe32(sb + 84, 11);
    PutLe16(sb + 88, 128);
    PutLe32(sb + 92, g.compat);
    PutLe32(sb + 96, g.incompat);
    PutLe32(sb + 100, g.roCompat);
    // The last byte wraps: 0x11 * 16 is 0x110, stored as 0x10.
    for (int i = 0; i < 16; ++i) sb[104 + i] = uint8_t(0x11 * (i + 1));
    PutLe32(sb + 260, g.firstMetaBg);
    return uint32_t(rootBlock);
}

}  // namespace FsDriverTest
