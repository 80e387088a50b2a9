#include "engine/bridge/var_container.h"

#include <cstdint>
#include <string>

#include "fdisk/var_keys.h"

namespace Engine {
namespace Vars {

bool GetOrBool(const Fdisk::VarContainer& bag, const std::string& key, bool fallback) {
    return bag.GetOr<bool>(key, fallback);
}

unsigned long GetULong(const Fdisk::VarContainer& bag, const std::string& key) { return bag.Get<unsigned long>(key); }

unsigned int GetUInt(const Fdisk::VarContainer& bag, const std::string& key) { return bag.Get<unsigned int>(key); }

std::vector<Fdisk::OldDisk*> GetRequiredOldDisks(const Fdisk::VarContainer& bag) {
    return bag.GetRequired<std::vector<Fdisk::OldDisk*>>(Fdisk::Keys::kOldDiskList);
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

const std::type_info* KeyValueType(const std::string& key) {
    struct Row {
        const Fdisk::NamedVars::VarKey* key;
        const std::type_info* type;
    };
    static const Row kTable[] = {
        {&Fdisk::Keys::kDiskNumber, &typeid(unsigned int)},
        {&Fdisk::Keys::kSectorSize, &typeid(unsigned int)},
        {&Fdisk::Keys::kStageID, &typeid(unsigned long)},
        {&Fdisk::Keys::kCorrupted, &typeid(bool)},
        {&Fdisk::Keys::kEmulated, &typeid(bool)},
        {&Fdisk::Keys::kOldDiskList, &typeid(std::vector<Fdisk::OldDisk*>)},
    };
    for (const Row& row : kTable)
        if (row.key->name == key) return row.type;
    return nullptr;
}

}  // namespace Vars
}  // namespace Engine
