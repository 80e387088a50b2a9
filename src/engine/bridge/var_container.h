// The typed reads and writes of the engine core's named variables that the
// object model uses, and the one table of what type each key it reads
// holds.  Reads are exact-type: a key read with another type than it was
// stored with raises 0x100802.
#pragma once

#include <typeinfo>
#include <vector>

#include "common/error.h"
#include "fdisk/dm/plextor.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_request.h"
#include "fdisk/named_vars.h"
#include "fdisk/stage.h"

namespace Engine {
namespace Vars {

bool GetOrBool(const Fdisk::VarContainer& bag, const std::string& key, bool fallback);
// For the core's unsigned long values ("StageID").
unsigned long GetULong(const Fdisk::VarContainer& bag, const std::string& key);
// For the unsigned int values ("DiskNumber", "SectorSize").
unsigned int GetUInt(const Fdisk::VarContainer& bag, const std::string& key);
// Raises Fdisk::Error 0x101C03 when the list is absent.
std::vector<Fdisk::OldDisk*> GetRequiredOldDisks(const Fdisk::VarContainer& bag);

// The dynamic-volume values: the volume's type (the fallback when absent),
// its space requests and its size (both raise 0x101C03 when absent).
Fdisk::LdmVolType GetOrLdmVolType(const Fdisk::VarContainer& bag, const std::string& key,
                                  Fdisk::LdmVolType fallback);
Fdisk::LdmOpRequests GetRequiredOpRequests(const Fdisk::VarContainer& bag);
uint64_t GetRequiredUInt64(const Fdisk::VarContainer& bag, const std::string& key);

Common::Error SetBool(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, bool value);
Common::Error SetUInt(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, unsigned int value);
Common::Error SetUInt64(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, uint64_t value);
Common::Error SetLdmVolType(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, Fdisk::LdmVolType value);
Common::Error SetPlexType(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key, Fdisk::DM::PlexType value);
Common::Error SetLayoutType(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key,
                            Fdisk::DM::LayoutType value);
Common::Error SetOpRequests(Fdisk::VarContainer& bag, const Fdisk::NamedVars::VarKey& key,
                            Fdisk::LdmOpRequests value);

// The type a key's value is stored with; null for a key the object model
// does not read.
const std::type_info* KeyValueType(const std::string& key);

}  // namespace Vars
}  // namespace Engine
