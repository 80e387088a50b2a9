// Fuzz target: a registry hive from arbitrary bytes, read whole, changed,
// committed and read again.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "config/registry/hive_key.h"
#include "file/file_object.h"
#include "memory_hive_dir.h"

namespace {

using FuzzSupport::one_file_dir;

// Reads every key and value, bounded in depth and count (a damaged hive may
// hold cycles).
void Walk(Common::file_reg& key, int depth, int& budget) {
    // The budget is shared by the whole walk through the reference, so it limits the total number
    // of keys and not just those on one branch.
    if (--budget < 0) return;
    (void)key.key_name();
    // Counts come from the hive and may be huge in a damaged one, so at most 64 entries of each
    // list are visited.
    const uint32_t values = std::min<uint32_t>(key.value_count(), 64);
    for (uint32_t i = 0; i < values; ++i) {
        uint32_t size = 0, type = 0;
        (void)key.value_data(i, size, type);
        // The name just read is used for the lookups by name, so both ways of access see the same
        // damaged entry.
        const std::u16string name = key.value_name(i);
        (void)key.read_string(name, u"");
        (void)key.read_dword(name, 0);
        (void)key.value_index(name);
    }
    if (depth == 0) return;
    const uint32_t subkeys = std::min<uint32_t>(key.subkey_count(), 64);
    for (uint32_t i = 0; i < subkeys; ++i) {
        std::shared_ptr<Common::file_reg> child = key.subkey_at(i);
        (void)key.subkey_name(i);
        // A damaged entry may yield no key. The falling depth ends the descent even when a subkey
        // leads back to its parent.
        if (child) Walk(*child, depth - 1, budget);
    }
}

// Opens the bytes as a hive and walks it. Bytes that do not open as a hive are simply left, as
// that is a normal outcome here. Depth 12 allows 13 levels including the root.
void ReadAll(const std::shared_ptr<std::vector<uint8_t>>& bytes, bool read_only) {
    one_file_dir dir(bytes);
    Common::Error error;
    std::shared_ptr<Common::rio_reg> root = Common::open_hive_root(&dir, u"h", read_only, error);
    if (!root) return;
    int budget = 2000;
    Walk(static_cast<Common::file_reg&>(*root), 12, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes are behind a shared pointer given to each directory object, so the final read
    // works on what the commit left.
    auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
    ReadAll(bytes, true);
    {
        // The block closes the changed hive and its directory before the bytes are opened again.
        one_file_dir dir(bytes);
        Common::Error error;
        std::shared_ptr<Common::rio_reg> root = Common::open_hive_root(&dir, u"h", false, error);
        if (!root) return 0;
        auto& key = static_cast<Common::file_reg&>(*root);
        try {
            // The name is taken before anything is added, since a new subkey could change which
            // one is at index 0.
            const std::u16string first = key.subkey_name(0);
            std::shared_ptr<Common::rio_reg> made = key.open_or_create_key(u"Fuzz\\Made");
            if (made) {
                (void)made->write_string(u"s", u"text", false);
                const std::vector<uint8_t> blob(100, 0x42);
                (void)made->write_binary(u"b", blob.data(), uint32_t(blob.size()));
            }
            (void)key.write_dword(u"d", 7);
            (void)key.write_binary(u"d", "xyz", 3);
            (void)key.delete_value(key.value_name(0));
            // An empty name means there was no usable first subkey, so nothing is deleted.
            if (!first.empty()) (void)key.delete_key(first);
        } catch (const Common::Error&) {
            // A damaged list met during an insertion: the documented exception.
        }
        Common::DropError(key.provider()->commit());   // a failed commit leaves the hive marked
    }
    // Opens for writing this time, where the first pass was read-only, so both ways of opening are
    // covered.
    ReadAll(bytes, false);
    return 0;
}
