/*
 * Forwards typed reads and writes of named variables to the container's templates, one plain
 * function for each value type in use, so callers need not spell the template argument. Because a
 * read must name exactly the stored type, the choice of function is what keeps reader and writer
 * in step. KeyValueType answers the same question at run time, from a table that pairs each key
 * with its stored type.
 */
#include "engine/bridge/var_container.h"

#include <cstdint>
#include <string>
#include <utility>

#include "fdisk/var_keys.h"

namespace Engine {
namespace Vars {

bool GetOrBool(const Fdisk::VarContainer& bag, const std::string& key, bool fallback) {
    return bag.GetOr<bool>(key, fallback);
}

unsigned long GetULong(const Fdisk::VarContainer& bag, const std::string& key) { return bag.Get<unsigned long>(key); }

// Not interchangeable with GetULong: unsigned int and unsigned long are distinct types even on
// platforms where both have 32 bits, and the container compares types, not widths.
unsigned int GetUInt(const Fdisk::VarContainer& bag, const std::string& key) { return bag.Get<unsigned int>(key); }

// The caller receives its own vector, but the pointers in it refer to the same disks and carry no
// ownership.
std::vector<Fdisk::OldDisk*> GetRequiredOldDisks(const Fdisk::VarContainer& bag) {
    return bag.GetRequired<std::vector<Fdisk::OldDisk*>>(Fdisk::Keys::kOldDiskList);
}

Fdisk::LdmVolType GetOrLdmVolType(const Fdisk::VarContainer& bag, const std::string& key,
                                  Fdisk::LdmVolType fallback) {
    return bag.GetOr<Fdisk::LdmVolType>(key, fallback);
}

Fdisk::LdmOpRequests GetRequiredOpRequests(const Fdisk::VarContainer& bag) {
    return bag.GetRequired<Fdisk::LdmOpRequests>(Fdisk::Keys::kOpRequest);
}

uint64_t GetRequiredUInt64(const Fdisk::VarContainer& bag, const std::string& key) {
    return bag.GetRequired<uint64_t>(key);
}

Common::Error SetBool(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, bool value) {
    return bag.Set(key, value);
}

Common::Error SetUInt(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, unsigned int value) {
    return bag.Set(key, value);
}

Common::Error SetUInt64(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, uint64_t value) {
    return bag.Set(key, value);
}

Common::Error SetLdmVolType(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, Fdisk::LdmVolType value) {
    return bag.Set(key, value);
}

Common::Error SetPlexType(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, Fdisk::DM::PlexType value) {
    return bag.Set(key, value);
}

Common::Error SetLayoutType(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key,
                            Fdisk::DM::LayoutType value) {
    return bag.Set(key, value);
}

// The list arrives by value and is not used afterwards, so it is moved on.
Common::Error SetOpRequests(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key,
                            Fdisk::LdmOpRequests value) {
    return bag.Set(key, std::move(value));
}

const std::type_info* KeyValueType(const std::string& key) {
    struct Row {
        const Fdisk::NamedVars::VarKey* key;
        const std::type_info* type;
    };
    // Rows hold the address of a key, not its name, so the name is read at lookup time. A key read
    // with a new type of value needs its row changed here too.
    static const Row kTable[] = {
        {&Fdisk::Keys::kDiskNumber, &typeid(unsigned int)},
        {&Fdisk::Keys::kSectorSize, &typeid(unsigned int)},
        {&Fdisk::Keys::kStageID, &typeid(unsigned long)},
        {&Fdisk::Keys::kCorrupted, &typeid(bool)},
        {&Fdisk::Keys::kEmulated, &typeid(bool)},
        {&Fdisk::Keys::kOldDiskList, &typeid(std::vector<Fdisk::OldDisk*>)},
        {&Fdisk::Keys::kVolumeType, &typeid(Fdisk::LdmVolType)},
        {&Fdisk::Keys::kVolumeSize, &typeid(uint64_t)},
        {&Fdisk::Keys::kOpRequest, &typeid(Fdisk::LdmOpRequests)},
        {&Fdisk::Keys::kPlexTypeName, &typeid(Fdisk::DM::PlexType)},
        {&Fdisk::Keys::kLayoutName, &typeid(Fdisk::DM::LayoutType)},
        {&Fdisk::Keys::kChunkSize, &typeid(unsigned int)},
        {&Fdisk::Keys::kPrimaryFlag, &typeid(bool)},
        {&Fdisk::Keys::kActiveBootStatus, &typeid(bool)},
        {&Fdisk::Keys::kRetainingVolume, &typeid(bool)},
        {&Fdisk::Keys::kForceRawMode, &typeid(bool)},
    };
    // A linear search by exact name; compare the result by the type_info objects, not by their
    // addresses.
    for (const Row& row : kTable)
        if (row.key->name == key) return row.type;
    return nullptr;
}

}  // namespace Vars
}  // namespace Engine
