/*
 * Picks the new counterpart of an old partition by its identifier. A kept partition is looked up
 * directly by that identifier; a restored copy is chosen from the partitions that carry it as
 * their origin, narrowed by the caller's two preferences. Null means there was no identifier or no
 * match.
 */
#include "os_inspection/partition_mapping.h"

#include <utility>
#include <vector>

namespace qzv {

std::unique_ptr<partition_info> map_partition_to_layout(const computer_info& new_computer,
                                                        const partition_info& old_partition,
                                                        partition_mapping_kind kind,
                                                        const partition_info* preferred_partition,
                                                        const disk_info* preferred_disk) {
    const std::unique_ptr<partition_identifier> id = old_partition.GetIdentifier();
    if (!id) return nullptr;
    if (kind == partition_mapping_kind::kSamePartition) return find_partition_on_computer(new_computer, *id);

    std::vector<std::unique_ptr<partition_info>> candidates = find_partitions_by_origin_on_computer(new_computer, *id);
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return std::move(candidates.front());
    // The preferences only break ties: a sole candidate was returned above even if it matches
    // neither. The partition test covers the whole list before any disk is compared, so it
    // outranks an earlier candidate on the preferred disk.
    if (preferred_partition) {
        for (auto& candidate : candidates)
            if (candidate && same_partition(*candidate, *preferred_partition)) return std::move(candidate);
    }
    if (preferred_disk) {
        for (auto& candidate : candidates) {
            if (!candidate) continue;
            const std::unique_ptr<disk_info> disk = candidate->GetDisk();
            if (disk && same_disk(*disk, *preferred_disk)) return std::move(candidate);
        }
    }
    return std::move(candidates.front());
}

}  // namespace qzv
