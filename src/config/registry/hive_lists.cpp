/*
 * Looks up, links and unlinks the nodes of a key's sub-keys in the subkey list the key names: one
 * leaf, or an "ri" root over several leaves. Lookups scan leaf by leaf and do not rely on order,
 * while insertion places a name by it. CreateSubkey writes a node into a fresh cell and hands it
 * to Insert, which builds a replacement leaf, links it and then frees the old one. DeleteSubkey
 * shrinks the list in its own cell instead. Both must keep the key's subkeyCount in step with the
 * list, and free a cell after the write that unlinks it.
 */
#include "config/registry/hive_lists.h"

#include <algorithm>
#include <optional>

#include "config/registry/hive_names.h"

#define WZT_SOURCE_ID 0x4B1E0A02

namespace Common::Hive {

namespace {

constexpr uint32_t kErrorKeyNodeMissing = 0xBE004E;

bool Matches(const KeyRecord& node, const std::u16string& name) {
    return NameMatches(name, Layout::ByteView(node.name), node.OneByte());
}

bool IsLeaf(uint16_t signature) {
    return signature == kFastLeafSignature || signature == kHashLeafSignature ||
           signature == kIndexLeafSignature;
}

// Reads the nodes one after another and compares the full name, so neither the order nor the hints
// of the list matter and an unreadable node is passed over. The result 0 can mean "none" because
// hive offset 0 is the header of the first bin, never a cell.
uint64_t FindInLeaf(hive_provider& hive, const SubkeyList& list, const std::u16string& name) {
    KeyRecord node;
    for (uint32_t cell : list.cells)
        if (ReadKey(hive, cell, node) && Matches(node, name)) return cell;
    return 0;
}

// `site` tells the two reads of InsertionPosition apart in the error that is raised.
[[noreturn]] void ThrowNodeMissing(uint32_t site) {
    throw Error(site, WZT_SOURCE_ID, kErrorKeyNodeMissing,
                "The specified keynode cannot be found. The registry is probably corrupted.");
}

// Where `name` goes in a sorted leaf; none when it goes after the last
// element (or the leaf is empty).
std::optional<size_t> InsertionPosition(hive_provider& hive, const SubkeyList& list,
                                        const std::u16string& name) {
    // The last element is compared first, so a name that belongs at the end costs one node read.
    // It also lets the search below leave that element out: it is already known not to be less
    // than `name`.
    if (list.cells.empty()) return std::nullopt;
    KeyRecord node;
    if (!ReadKey(hive, list.cells.back(), node)) ThrowNodeMissing(1);
    if (CompareNames(name, node.Name()) > 0) return std::nullopt;
    size_t lo = 0;
    size_t m = list.cells.size() - 1;
    while (m > 0) {
        const size_t half = m / 2;
        if (!ReadKey(hive, list.cells[lo + half], node)) ThrowNodeMissing(2);
        if (CompareNames(node.Name(), name) < 0) {
            lo = lo + half + 1;
            m = m - half - 1;
        } else {
            m = half;
        }
    }
    return lo;
}

// Counts the bytes before the first zero, lowest byte first: the hint of "ab" is 0x6261 and gives
// 2. A hint that starts with a zero byte gives 0, which makes Greater go by the nodes alone.
size_t HintLength(uint32_t hint) {
    size_t n = 0;
    while (n < 4 && ((hint >> (8 * n)) & 0xFF) != 0) ++n;
    return n;
}

// Is element a of a new hashed list greater than element b?
bool Greater(hive_provider& hive, const SubkeyList& list, size_t a, size_t b) {
    // Hints of an "lf" list can settle the order without reading a node. Clearing bit 0x20 makes
    // 'a' (0x61) and 'A' (0x41) equal; the first pair of bytes that still differs decides. When
    // the shorter hint runs out with no difference, the full names are compared below.
    if (list.signature == kFastLeafSignature) {
        const size_t n = std::min(HintLength(list.hints[a]), HintLength(list.hints[b]));
        for (size_t k = 0; k < n; ++k) {
            const uint8_t x = uint8_t(list.hints[a] >> (8 * k)) & ~0x20;
            const uint8_t y = uint8_t(list.hints[b] >> (8 * k)) & ~0x20;
            if (x != y) return x > y;
        }
    }
    KeyRecord first;
    KeyRecord second;
    // With a node unreadable there is no order to go by, and false makes MergeHashed leave the two
    // elements as they stand.
    if (!ReadKey(hive, list.cells[a], first) || !ReadKey(hive, list.cells[b], second)) return false;
    return CompareNames(first.Name(), second.Name()) > 0;
}

// A hashed list of the hive's kind holding `old`'s elements and the new one,
// merged into order.
SubkeyList MergeHashed(hive_provider& hive, const SubkeyList* old, const std::u16string& name,
                       uint64_t node) {
    SubkeyList merged;
    // The kind follows the hive's minor version and not the kind of `old`: "lf" below 4, "lh" from
    // 4 on.
    merged.signature = hive.minor_version() < 4 ? kFastLeafSignature : kHashLeafSignature;
    const size_t count = (old ? old->cells.size() : 0) + 1;
    merged.cells.assign(count, 0);
    merged.hints.assign(count, 0);
    // The new element starts in slot 0 and is pushed back as old ones are placed before it.
    // Without an old list count is 1, the loop does not run and the null `old` is never followed.
    merged.cells[0] = uint32_t(node);
    merged.hints[0] = merged.signature == kFastLeafSignature ? LeafHint(name) : LeafHash(name);
    // Slot i moves to i + 1, the old element i takes slot i, and the two are swapped if they are
    // out of order. Adding C to B, D gives C, then B C, then B D C, which the swap turns into B C
    // D. After that swap the larger old element is the one carried on, so a sorted list stays
    // sorted.
    for (size_t i = 0; i + 1 < count; ++i) {
        merged.cells[i + 1] = merged.cells[i];
        merged.hints[i + 1] = merged.hints[i];
        merged.cells[i] = old->cells[i];
        // An "li" list has no hints to carry over, so its elements get 0.
        merged.hints[i] = old->Hashed() ? old->hints[i] : 0;
        if (Greater(hive, merged, i, i + 1)) {
            std::swap(merged.cells[i], merged.cells[i + 1]);
            std::swap(merged.hints[i], merged.hints[i + 1]);
        }
    }
    return merged;
}

// Used for "li" lists, whose elements are bare node references; that is why no hints are carried
// over. No position means the end of the list.
SubkeyList WithInserted(const SubkeyList& list, std::optional<size_t> position, uint64_t node) {
    SubkeyList result;
    result.signature = list.signature;
    result.cells = list.cells;
    const size_t at = position ? *position : result.cells.size();
    result.cells.insert(result.cells.begin() + ptrdiff_t(at), uint32_t(node));
    return result;
}

// Changes the record in memory; the caller must still write it with WriteKey. A `list` of 0 keeps
// the key's list reference, as the "ri" case needs because its root stays in the same cell.
void NoteInsertion(KeyRecord& key, const std::u16string& name, uint64_t list) {
    key.node.subkeyCount = key.node.subkeyCount + 1;
    if (list) key.node.subkeyList = uint32_t(list);
    // The length is counted in UTF-16 bytes even if the node stores one byte per character: a name
    // of 5 characters counts as 10.
    const uint32_t name_bytes = uint32_t(name.size() * 2);
    if (name_bytes > key.node.largestSubkeyName) key.node.largestSubkeyName = name_bytes;
}

// The new list is made first, then linked; the old cell is freed last, so a
// failure leaves the key as it was.
bool InsertIntoIndexRoot(hive_provider& hive, KeyRecord& key, SubkeyList& root,
                         const std::u16string& name, uint64_t node) {
    SubkeyList chosen;
    size_t chosen_index = 0;
    std::optional<size_t> position;
    bool found = false;
    bool stopped = false;
    // Takes the first sub-list whose last element is not less than the name, which keeps the order
    // across sub-lists as well as inside them. `chosen` is set on every pass, so when no sub-list
    // qualifies it ends up as the last one read.
    for (size_t i = 0; i < root.cells.size(); ++i) {
        if (root.cells[i] > kLastReference) {
            stopped = true;
            break;
        }
        SubkeyList sub;
        if (!ReadList(hive, root.cells[i], sub) || !IsLeaf(sub.signature)) return false;
        position = InsertionPosition(hive, sub, name);
        chosen = sub;
        chosen_index = i;
        if (position) {
            found = true;
            break;
        }
    }
    // After a walk cut short by an invalid reference, the last sub-list read may not be the true
    // end, so appending there is refused. A position found before that reference is still used.
    if (!found && (stopped || root.cells.empty())) return false;
    // Without a position the name goes after the last element of the last sub-list.
    SubkeyList replacement = chosen.signature == kIndexLeafSignature
                                 ? WithInserted(chosen, position, node)
                                 : MergeHashed(hive, &chosen, name, node);
    if (NewList(hive, replacement) == 0) return false;
    const uint32_t old_cell = root.cells[chosen_index];
    // Exchanging one reference keeps the root's element count, so the root can be rewritten in its
    // own cell and the key goes on naming it.
    root.cells[chosen_index] = uint32_t(replacement.offset);
    if (!WriteList(hive, root)) return false;
    NoteInsertion(key, name, 0);
    if (!WriteKey(hive, key)) return false;
    (void)hive.free_cell(old_cell);   // unreachable now; a failed free leaves it allocated
    return true;
}

bool Insert(hive_provider& hive, uint64_t key_offset, const std::u16string& name, uint64_t node) {
    KeyRecord key;
    if (!ReadKey(hive, key_offset, key)) return false;
    SubkeyList list;
    const bool has_list = ReadList(hive, key.node.subkeyList, list);
    if (has_list && list.signature == kIndexRootSignature)
        return InsertIntoIndexRoot(hive, key, list, name, node);
    SubkeyList replacement;
    // An "li" list stays "li". The other kinds, and a key without a list, go through MergeHashed,
    // which finds the place itself and needs no position.
    if (has_list && list.signature == kIndexLeafSignature) {
        replacement = WithInserted(list, InsertionPosition(hive, list, name), node);
    } else {
        // A list of 505 elements is full: one more would exceed kMaxFastLeafCount, and the
        // insertion is refused before anything is written.
        if (has_list && list.signature == kFastLeafSignature &&
            list.cells.size() + 1 > kMaxFastLeafCount)
            return false;
        replacement = MergeHashed(hive, has_list ? &list : nullptr, name, node);
    }
    if (NewList(hive, replacement) == 0) return false;
    NoteInsertion(key, name, replacement.offset);
    if (!WriteKey(hive, key)) return false;
    if (has_list) {
        // The old list is unreachable now; a failed free only leaves it allocated.
        (void)hive.free_cell(list.offset);
    }
    return true;
}

}  // namespace

uint64_t FindSubkey(hive_provider& hive, const KeyRecord& key, const std::u16string& name) {
    SubkeyList list;
    if (!ReadList(hive, key.node.subkeyList, list)) return 0;
    if (list.signature != kIndexRootSignature) return FindInLeaf(hive, list, name);
    for (uint32_t cell : list.cells) {
        // A bad reference or an unreadable sub-list is skipped, so names in the remaining
        // sub-lists can still be found.
        if (cell > kLastReference) continue;
        SubkeyList sub;
        if (!ReadList(hive, cell, sub) || !IsLeaf(sub.signature)) continue;
        if (uint64_t found = FindInLeaf(hive, sub, name)) return found;
    }
    return 0;
}

uint64_t SubkeyAt(hive_provider& hive, const KeyRecord& key, uint32_t index) {
    SubkeyList list;
    if (!ReadList(hive, key.node.subkeyList, list)) return 0;
    if (list.signature != kIndexRootSignature) return index < list.cells.size() ? list.cells[index] : 0;
    // Each sub-list passed takes its length off the index: with sub-lists of 3 and 4 elements,
    // index 5 becomes 2 and picks the third element of the second. A bad sub-list ends the search
    // here, unlike in FindSubkey, since its unknown length would shift every later position.
    uint64_t remaining = index;
    for (uint32_t cell : list.cells) {
        if (cell > kLastReference) return 0;
        SubkeyList sub;
        if (!ReadList(hive, cell, sub) || !IsLeaf(sub.signature)) return 0;
        if (remaining < sub.cells.size()) return sub.cells[size_t(remaining)];
        remaining -= sub.cells.size();
    }
    return 0;
}

uint64_t CreateSubkey(hive_provider& hive, uint64_t key_offset, const std::u16string& name) {
    KeyRecord parent;
    // An existing sub-key of the same name is not looked for, so the caller must rule that out
    // first, for example with FindSubkey.
    if (name.empty() || !ReadKey(hive, key_offset, parent)) return 0;
    const NameForm form = NewNameForm(name);
    // nameLength is a 16-bit field and counts stored bytes, so a name in UTF-16LE reaches the
    // limit with half as many characters.
    if (form.bytes.size() > 0xFFFF) return 0;
    const uint32_t n = uint32_t(form.bytes.size());
    uint64_t offset = 0;
    // The cell holds the 76-byte fixed part, the name, and 6 bytes more.
    Layout::MutableByteView content = hive.allocate_cell(n + 82, offset);
    if (offset == 0) return 0;
    KeyNode node{};
    node.signature = kKeyNodeSignature;
    node.flags = form.one_byte ? kKeyNameOneByte : 0;
    // The time is derived from the parent's and not from a clock: 256 FILETIME units of 100 ns
    // make it 25.6 microseconds later.
    node.lastWritten = parent.node.lastWritten + 256;
    node.parent = uint32_t(key_offset);
    node.subkeyList = kNoCell;
    node.volatileSubkeyList = kNoCell;
    node.valueList = kNoCell;
    node.security = parent.node.security;
    node.className = kNoCell;
    node.nameLength = uint16_t(n);
    content.Write(0, node);
    content.WriteBytes(sizeof(KeyNode), form.bytes.data(), n);
    // The node must be complete before this call, because Insert makes it reachable and, to order
    // it, may read it back by its offset.
    if (!Insert(hive, key_offset, name, offset)) return 0;
    // The new key shares its parent's security cell: one more reference.
    SecurityCell security;
    if (hive.read_cell(parent.node.security, &security, sizeof(security), false) &&
        security.signature == kSecuritySignature) {
        security.referenceCount = security.referenceCount + 1;
        if (!hive.write_cell(parent.node.security, &security, sizeof(security), false)) return 0;
    }
    return offset;
}

bool DeleteSubkey(hive_provider& hive, uint64_t key_offset, const std::u16string& name) {
    KeyRecord key;
    SubkeyList list;
    if (!ReadKey(hive, key_offset, key) || !ReadList(hive, key.node.subkeyList, list)) return false;
    // The leaf that holds the name, and for an "ri" list its place in the root.
    SubkeyList leaf;
    std::optional<size_t> root_index;
    size_t found = 0;
    bool matched = false;
    KeyRecord node;
    // Besides `found`, a match leaves its record in `node`, which the sub-key check below depends
    // on. The root loop therefore has to stop at the first match, before another read overwrites
    // it.
    auto search = [&](const SubkeyList& candidate) {
        for (size_t i = 0; i < candidate.cells.size(); ++i) {
            if (ReadKey(hive, candidate.cells[i], node) && Matches(node, name)) {
                found = i;
                return true;
            }
        }
        return false;
    };
    if (list.signature == kIndexRootSignature) {
        for (size_t r = 0; r < list.cells.size() && !matched; ++r) {
            if (list.cells[r] > kLastReference) continue;
            SubkeyList sub;
            if (!ReadList(hive, list.cells[r], sub) || !IsLeaf(sub.signature)) continue;
            if (search(sub)) {
                matched = true;
                leaf = sub;
                root_index = r;
            }
        }
    } else if (search(list)) {
        matched = true;
        leaf = list;
    }
    // Removing a node that still has sub-keys would leave them unreachable, so the caller has to
    // delete those first.
    if (!matched || node.node.subkeyCount != 0) return false;
    const uint64_t removed = leaf.cells[found];
    leaf.cells.erase(leaf.cells.begin() + ptrdiff_t(found));
    // Hints run parallel to the cells, so the same position must go from both.
    if (leaf.Hashed()) leaf.hints.erase(leaf.hints.begin() + ptrdiff_t(found));
    // A leaf named directly by the key is different: when emptied it is written back with no
    // elements and stays linked.
    if (root_index && leaf.cells.empty()) {
        // An emptied sub-list leaves the root.
        list.cells.erase(list.cells.begin() + ptrdiff_t(*root_index));
        if (!WriteList(hive, list)) return false;
    } else if (!WriteList(hive, leaf)) {
        return false;
    }
    // largestSubkeyName is not lowered, so after a removal it is an upper bound and not
    // necessarily the length of a present name.
    key.node.subkeyCount = key.node.subkeyCount - 1;
    if (!WriteKey(hive, key)) return false;
    if (root_index && leaf.cells.empty()) (void)hive.free_cell(leaf.offset);   // unreachable now
    (void)hive.free_cell(removed);   // unreachable now; a failed free leaves it allocated
    return true;
}

}  // namespace Common::Hive
