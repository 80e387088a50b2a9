// Disk orders (BIOS number, bus), the lists the letter passes walk, and the
// detection of a disk's whole-disk partitioning scheme from its MBR.
#pragma once

#include <cstdint>
#include <vector>

namespace Engine {

class Computer;
class Disk;
class PlainDisk;

uint32_t BusRank(uint32_t busType, bool easyVolFlag);
// True when X goes before or together with Y: bus rank, then words B, A, C.
bool BusOrderBefore(const Disk& x, const Disk& y, bool easyVolFlag);
bool BiosThenBusBefore(const Disk& x, const Disk& y, bool easyVolFlag);
bool BiosNumberBefore(const Disk& x, const Disk& y);

// The BIOS-visible disks by BIOS number (with open flag 0x10: the listed
// disks in list order up to the first that is not BIOS-visible).
std::vector<PlainDisk*> ListBiosDisks(Computer& computer);

// The disks for the letter passes: the BIOS list's disks, then the others
// (by BIOS number then bus, or in list order with open flag 0x10).
std::vector<PlainDisk*> ListDisksForLetters(Computer& computer, const std::vector<PlainDisk*>& biosList);
std::vector<PlainDisk*> ListDisksBiosFirst(Computer& computer, const std::vector<PlainDisk*>& biosList);
// Drive letters of views 1, 2, 3, 4, 6 and 7 (the operating systems' own
// ways of lettering primaries and logicals).
void AssignViewLetters(Computer& computer, const std::vector<PlainDisk*>& biosList);

// The scheme type byte of a disk, read from its MBR on first use.
uint8_t GetDiskSchemeType(PlainDisk& disk);
uint8_t ReadMbrSchemeType(PlainDisk& disk);

}  // namespace Engine
