// The NTFS security descriptor store ($Secure, record 9): descriptors in
// the "$SDS" stream, found by id through "$SII" (and by hash through
// "$SDH").
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fsdriver/ntfs/index.h"
#include "fsdriver/ntfs/mft.h"

namespace FsDriver::Ntfs {

// The descriptor hash: each complete 32-bit word added to the running hash
// rotated left by 3.
uint32_t SecurityHash(const uint8_t* descriptor, uint32_t length);

class SecurityStore {
public:
    explicit SecurityStore(NTFSDriver& driver);
    ~SecurityStore();
    // The descriptor of an id; 0x40011 when the id is unknown.
    std::vector<uint8_t> GetDescriptor(uint32_t id);
    // The id of an equal stored descriptor, or a new id under which the
    // descriptor is added to "$SDS" (both copies) and to both indexes; 0
    // for an empty descriptor.  A stored header that differs from its
    // index entry raises 0x4000D; an id handed out stays used even when a
    // later write fails.
    uint32_t FindOrAdd(const uint8_t* descriptor, uint32_t length);
    uint32_t NextId() const { return nextId_; }

private:
    // The id of a stored descriptor equal to the given one, or 0.
    uint32_t FindEqual(const uint8_t* descriptor, uint32_t length, uint32_t hash);
    // Writes a new "$SDS" entry into its primary block and the mirror
    // block after it; answers the 20-byte header written.
    std::vector<uint8_t> AppendEntry(const uint8_t* descriptor, uint32_t length, uint32_t hash, uint32_t id);

    NTFSDriver& driver_;
    RecordHolder record_;
    Attribute* stream_ = nullptr;
    std::unique_ptr<Index> byId_;
    std::unique_ptr<Index> byHash_;
    uint32_t nextId_ = 0x100;
    // Where the furthest entry named by "$SII" ends (primary copy).
    uint64_t indexedEnd_ = 0;
};

// The descriptor a file without one of its own reports.
std::vector<uint8_t> DefaultSecurityDescriptor();

}  // namespace FsDriver::Ntfs
