// Object paths: the text ids of computers, disks and partitions, built from
// what survives a rescan or a restart (a file-system serial, an NT disk
// signature, an emulated disk's name) rather than from running numbers.
// Clients store them and hand them back later, so the builders and the
// parsers below agree byte for byte.
//
//   \local | \comp_emu(name) | \archpit(4 words)
//   \hd_ev | \hd_emu(name) | \hd_sign(%08lX) | \hd_partsn(words) | \hd_num(%u)
//   \vol_guid(4 words) | \part_sn(words)start(%I64u) | \part_type(%02X)num(%u)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Engine {
class Computer;
class Disk;
class Holder;
}  // namespace Engine

namespace DaApi {

// The longest path the interface reads from a client's text: three
// components of at most a few hundred characters each.
constexpr size_t kMaxObjectPathUnits = 4096;

// The file-system serial of a partition (from its parameter block): 16, 8
// or 4 bytes by its file-system kind; 0 bytes when it has none.
struct HolderSerial {
    uint32_t sizeBytes = 0;
    uint8_t bytes[16] = {};
};
HolderSerial GetHolderSerial(const Engine::Holder* holder);

// Builders: nothing when a level cannot be named.
std::optional<std::u16string> BuildComputerPath(const Engine::Computer* computer, int32_t archivePoint);
std::optional<std::u16string> BuildDiskPath(const Engine::Disk* disk);
std::optional<std::u16string> BuildPartitionPath(const Engine::Holder* holder);

// Parsers, relative to the computer current for the caller.  `more` is set
// when the path goes on after the level parsed, `uncertain` when another
// object matched the key as well (the first found is returned) and always
// for a disk found by its number.  Each re-resolves the levels above its own.
Engine::Computer* ParseComputerPath(Engine::Computer* current, std::u16string_view path, int32_t* archivePoint,
                                    bool* more);
Engine::Disk* ParseDiskPath(Engine::Computer* current, std::u16string_view path, bool* more, bool* uncertain);
Engine::Holder* ParsePartitionPath(Engine::Computer* current, std::u16string_view path, bool* more,
                                   bool* uncertain);

}  // namespace DaApi
