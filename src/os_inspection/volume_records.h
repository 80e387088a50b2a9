// The records through which a Windows installation names its volumes in its
// SYSTEM hive: MountedDevices values (a basic partition's disk signature and
// byte offset, or a dynamic volume's GUID) and the volume instance names of
// the plug-and-play tree, whose text carries the same numbers.  Pure codecs
// over bytes and texts.
#pragma once

#include <cstdint>
#include <string>

#include "common/layout.h"
#include "os_inspection/model.h"

namespace qzv {

// 12 bytes: a partition of a basic MBR disk.
struct reg_mounted_device_struct {
    Common::Layout::Le32 signature;    // the disk's MBR signature
    Common::Layout::Le64 byteOffset;   // the partition's start in bytes
};
static_assert(sizeof(reg_mounted_device_struct) == 12);
static_assert(offsetof(reg_mounted_device_struct, byteOffset) == 4);

// 24 bytes: a dynamic volume.
struct reg_mounted_dynamic_device_struct {
    char prefix[8];       // "DMIO:ID:", not compared when read
    uint8_t volume[16];   // the volume's GUID in binary form
};
static_assert(sizeof(reg_mounted_dynamic_device_struct) == 24);
static_assert(offsetof(reg_mounted_dynamic_device_struct, volume) == 8);

enum class mounted_device_form { kOther, kBasic, kDynamic };

// A MountedDevices value's data decoded by its length: 12 bytes basic, 24
// bytes dynamic; any other length is left alone (kOther).
struct mounted_device_record {
    mounted_device_form form = mounted_device_form::kOther;
    uint32_t signature = 0;
    uint64_t byteOffset = 0;
    Guid16 volume{};
};
mounted_device_record parse_mounted_device(Common::Layout::ByteView data);
// The bytes of a basic (12) or dynamic (24) record; empty for kOther.
std::string make_mounted_device(const mounted_device_record& record);

// A basic volume instance name: "...Signature<hex>Offset<hex>Length<hex>",
// markers found without regard to case, offsets and lengths in 512-byte
// sectors (bytes / 512).  A field that does not parse reads as 0.
struct basic_volume_instance {
    uint32_t signature = 0;
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
};
bool parse_basic_volume_instance(const std::string& name, basic_volume_instance& out);
// Replaces the three fields of a name of that form ("%lX" and bytes as
// "%llX"); a name without all three markers comes back unchanged.
std::string replace_basic_volume_instance(const std::string& name, const basic_volume_instance& fields);

// "1&3735c57b&0&LDM#{guid}" with the GUID in lower case.
bool parse_dynamic_volume_instance(const std::string& name, Guid16& guid);
std::string make_dynamic_volume_instance(const Guid16& guid);

}  // namespace qzv
