# The blocks a copy of an ext file system carries, from `dumpe2fs` output:
# every block not listed free, less the superblock and descriptor copies
# (with the reserve behind them) of groups from 1 on, the inode bitmap and
# table of groups without used inodes, and whole groups whose block bitmap
# was never initialised.
function mark(range, table,    r) {
    sub(/,$/, "", range)
    if (split(range, r, "-") < 2) r[2] = r[1]
    for (b = r[1] + 0; b <= r[2] + 0; ++b) table[b] = 1
}
/^Block count:/ { count = $3 + 0 }
/^Group [0-9]+:/ {
    group = $2 + 0; split($4, r, "[-)]"); flags = $0
    if (group && flags ~ /BLOCK_UNINIT/) mark(r[1] "-" r[2], drop)
    next
}
/^  Free blocks: / {
    line = $0; sub(/^  Free blocks: */, "", line)
    n = split(line, parts, ", ")
    for (i = 1; i <= n; ++i) if (parts[i] != "") mark(parts[i], free)
    next
}
group && /^  (Backup superblock|Reserved GDT|Group descriptor)/ {
    for (i = 1; i < NF; ++i) if ($i == "at") mark($(i + 1), drop)
}
group && flags ~ /INODE_UNINIT/ && /^  Inode (bitmap|table) at / { mark($4, drop) }
END {
    used = 0
    for (b = 0; b < count; ++b) if (!(b in free) && !(b in drop)) ++used
    print used
}
