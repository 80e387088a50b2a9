# The aggregates Debian's kernel fills through jfs_vm.sh, cached by that
# script's digest in ~/.cache/wzt-cleanup/jfs-vm (sourced by the JFS
# scripts, which define `here` and `fail`).
#
#   jfs_fixture NAME SIZE JOB [STEP]
#       Sets `fixture` to the folder holding NAME.img, a mkfs.jfs aggregate
#       of SIZE labelled NAME that the VM job JOB filled, and listing.txt,
#       the kernel's listing of it; made when missing.  STEP, when given, is
#       a command run with the new folder before it is kept.  Exits as
#       jfs_vm.sh does when the VM cannot run.
#
# The tree keeps the folders the kernel made for this version of jfs_vm.sh
# (tests/resizer/jfs/data/kernel-NAME-DIGEST.tar.xz, sparse tar through xz
# of the folder's files: `tar --owner=0 --group=0 --numeric-owner
# --mtime=@0 --sort=name -SJcf ARCHIVE *` inside NAME-DIGEST), unpacked
# into the cache instead of booting the virtual machine; another version
# of the script makes them anew there.
jfs_fixture() {
    local name=$1 size=$2 job=$3 step=${4:-} cache digest rc kept
    cache="$HOME/.cache/wzt-cleanup/jfs-vm"
    digest=$(md5sum < "$here/jfs_vm.sh" | cut -c1-12)
    fixture="$cache/$name-$digest"
    kept="$here/../jfs/data/kernel-$name-$digest.tar.xz"
    [ -f "$fixture/listing.txt" ] && return 0
    # One script at a time makes a fixture (the tests run side by side).
    mkdir -p "$cache"
    exec 8> "$cache/$name.lock"
    flock 8 || fail "cannot lock the fixture $name"
    [ -f "$fixture/listing.txt" ] && { exec 8>&-; return 0; }
    rm -rf "$cache/$name"-*
    mkdir -p "$fixture.new" || fail "cannot make the fixture folder"
    if [ -f "$kept" ]; then
        tar -C "$fixture.new" -SJxf "$kept" || fail "cannot unpack $kept"
        [ -f "$fixture.new/listing.txt" ] || fail "$kept holds no listing.txt"
        mv -T "$fixture.new" "$fixture" || fail "cannot keep the fixture $name"
        exec 8>&-
        return 0
    fi
    truncate -s "$size" "$fixture.new/$name.img"
    mkfs.jfs -q -L "$name" "$fixture.new/$name.img" >/dev/null 2>&1 || fail "mkfs.jfs of the fixture"
    bash "$here/jfs_vm.sh" "$job" "$fixture.new/$name.img"; rc=$?
    [ $rc = 0 ] || { rm -rf "$fixture.new"; exit $rc; }
    bash "$here/jfs_vm.sh" list "$fixture.new/$name.img" "$fixture.new/listing.txt" || fail "listing the fixture"
    if [ -n "$step" ]; then $step "$fixture.new" || fail "preparing the fixture"; fi
    mv "$fixture.new" "$fixture"
    exec 8>&-
}
