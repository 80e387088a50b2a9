#!/bin/bash
# Runs a job on ReiserFS images inside Debian 12's kernel (booted under
# qemu-system-x86_64 with a busybox initramfs, each image a virtio disk),
# since no tool writes files into ReiserFS without mounting it.
#
#   reiserfs_vm.sh write IMAGE OUT   mounts, writes a file of 16 MiB, copies (cp -a) a tree of
#                                    more than 5000 entries with files of 4 KiB and more, removes
#                                    the first file (the tree lies above a hole), lists it into
#                                    OUT, unmounts
#   reiserfs_vm.sh put  OUT IMAGE... mounts each image in turn, writes a file of 1 MiB and 100
#                                    small ones, lists, unmounts; OUT gets for each a line
#                                    "DISK n" and its listing
#   reiserfs_vm.sh matrix IMAGE OUT  mounts, writes files of 3 KB to 3 MB in three folders behind
#                                    a filler of 16 MiB that it removes again (every sector of
#                                    each file tells its place), lists into OUT, unmounts
#   reiserfs_vm.sh crash IMAGE OUT   mounts, copies a second tree and removes part of the first,
#                                    syncs, lists into OUT and resets the machine (sysrq) without
#                                    unmounting: the journal holds committed transactions
#   reiserfs_vm.sh read OUT IMAGE... mounts each image read-only in turn; OUT gets for each a line
#                                    "DISK n" and its listing
#   reiserfs_vm.sh seeds OUT FILLED CRASHED
#                                    writes a small tree (some 300 entries, three files over
#                                    4 KiB) into each small image: FILLED is unmounted, CRASHED
#                                    synced and left by a reset as in crash; OUT gets the listing
#                                    of each, after a line "DISK n"
#
# put and read take seventeen images at most.
#
# A listing has "MODE SIZE PATH" of every entry and the sha256sum of every
# file, in path order.  The kernel and busybox-static packages are those
# scripts/setup.sh downloads (never installed) for the virtual machines of
# the tests, into ~/.cache/wzt-cleanup/jfs-vm; the initramfs is made in
# ~/.cache/wzt-cleanup/reiserfs-vm.  Exit 77 when the emulator or the
# packages are missing (a failure under CI=true).
set -u
mode="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
missing() {
    [ "${CI:-}" = true ] && fail "$*"
    echo "SKIP: $*"; exit 77
}
command -v qemu-system-x86_64 >/dev/null 2>&1 || missing "qemu-system-x86_64 missing"
packages="$HOME/.cache/wzt-cleanup/jfs-vm"
cache="$HOME/.cache/wzt-cleanup/reiserfs-vm"
mkdir -p "$cache" "$packages"
if ! ls "$packages"/linux-image-*.deb "$packages"/busybox-static_*.deb >/dev/null 2>&1; then
    kernel=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' 2>/dev/null | cut -d' ' -f1 | sort -V | tail -1)
    [ -n "$kernel" ] || missing "no Debian 12 kernel package known to apt"
    (cd "$packages" && apt-get download "$kernel" busybox-static >/dev/null 2>&1) ||
        missing "cannot download the kernel and busybox packages"
fi

# The unpacked kernel and the initramfs, made once per package set and script.
debs=$(ls "$packages"/linux-image-*.deb "$packages"/busybox-static_*.deb)
digest=$( (echo "$debs"; cat "$0" "$(dirname "$0")/vm_kernel.py") | md5sum | cut -c1-12)
root="$cache/root-$digest"
if [ ! -f "$root/initrd.gz" ]; then
    # Those of earlier versions of this script go once they are an hour old.
    find "$cache" -maxdepth 1 \( -name 'root-*' -o -name 'fixture-*' -o -name 'seeds-*' \) -mmin +60 -exec rm -rf {} + 2>/dev/null
    build="$cache/build-$$"
    rm -rf "$build"
    tree="$build/tree"
    mkdir -p "$tree" || fail "cannot make $tree"
    for deb in $debs; do dpkg -x "$deb" "$build/unpacked" || fail "dpkg -x $deb"; done
    cp "$build"/unpacked/boot/vmlinuz-* "$build/vmlinuz" || fail "no kernel image"
    # The uncompressed kernel, which qemu starts at its PVH entry: half the
    # boot's time.  Without it the compressed one boots.
    python3 "$(dirname "$0")/vm_kernel.py" "$build/vmlinuz" "$build/vmlinux" ||
        echo "note: the virtual machine boots the compressed kernel" >&2
    mkdir -p "$tree"/{bin,dev,proc,sys,mnt,lib,tmp}
    cp "$build/unpacked/bin/busybox" "$tree/bin/" || fail "no busybox"
    modules=$(ls -d "$build"/unpacked/lib/modules/*/kernel)
    for m in drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev \
             drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci drivers/block/virtio_blk \
             fs/reiserfs/reiserfs; do
        cp "$modules/$m.ko" "$tree/lib/" || fail "no module $m"
    done
    cat > "$tree/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
# Now and then a read the kernel sends to a disk never completes (seen
# while it checks a journal at mount), and the task waits for it for
# ever: such a machine panics, and the host boots it once more.
echo 60 > /proc/sys/kernel/hung_task_timeout_secs
echo 1 > /proc/sys/kernel/hung_task_panic
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk reiserfs; do
    insmod /lib/$m.ko || echo "JOB-FAILED insmod $m"
done
mode=$(sed -n 's/.*rfsmode=\([a-z]*\).*/\1/p' /proc/cmdline)
disks=$(sed -n 's/.*rfsdisks=\([0-9]*\).*/\1/p' /proc/cmdline)
out=/dev/vd$(echo abcdefghijklmnopqr | cut -c$((${disks:-1} + 1)))
i=0; while [ ! -b $out ] && [ $i -lt 200 ]; do usleep 50000; i=$((i + 1)); done
echo "JOB $mode"
# What the job prints goes to the disk after the images, written out before
# the machine stops (poweroff below, or stop before a reset): the emulated
# serial port moves some 250 KB a second, and the listings run to megabytes.
exec 3>&1 >/tmp/out
# Each step is named on the console as it starts, so that a machine that
# stops answering shows where.
step() { echo "STEP $* at $(cut -d' ' -f1 /proc/uptime) s" >&3; }
stop() { step output; exec >&3; dd if=/tmp/out of=$out bs=1M conv=fsync 2>/dev/null || echo "JOB-FAILED output"; }
poweroff() { stop; /bin/poweroff "$@"; }
listing() {
    step listing
    echo LIST-BEGIN
    find . | sort | xargs stat -c '%A %s %n'
    find . -type f | sort | xargs sha256sum
    echo LIST-END
}
# File contents that xz packs tightly yet tell every sector apart: sector S
# of the file tagged TAG (its path) is the line "S TAG" padded to 512
# bytes, so a block read from the wrong place, twice or not at all changes
# the md5sum of its file.
#   contents TAG BYTES        the first BYTES bytes
contents() {
    awk -v t="$1" -v n=$((($2 + 511) / 512)) 'BEGIN { for (s = 0; s < n; s++) printf "%-511s\n", s " " t }' | head -c "$2"
}
# A tree of 5000 small files in 50 directories, 120 files of 4097 bytes
# to 80 KiB, a hard link, a symbolic link and an empty directory.
maketree() {
    mkdir -p "$1"
    head -c 2097152 /dev/urandom > /tmp/blob
    for d in $(seq 1 50); do
        mkdir "$1/dir$d"
        for f in $(seq 1 100); do echo "$2 $d $f" > "$1/dir$d/small-file-with-a-longer-name-$f"; done
    done
    mkdir "$1/large"
    for k in $(seq 1 120); do
        dd if=/tmp/blob of="$1/large/f$k" bs=4097 count=$((k % 20 + 1)) skip=$((k % 7)) 2>/dev/null
    done
    ln "$1/large/f1" "$1/hardlink"
    ln -s large/f2 "$1/symlink"
    mkdir "$1/empty"
}
# A small tree: 250 short files (tails) in one directory and 40 in
# another, three files of 5 to 9 KiB, a hard link, a symbolic link and an
# empty directory.
smalltree() {
    mkdir -p "$1/many" "$1/few" "$1/empty"
    for f in $(seq 1 250); do echo "$2 $f" > "$1/many/entry-with-a-longer-name-$f"; done
    for f in $(seq 1 40); do echo "$2 few $f" > "$1/few/f$f"; done
    for k in 5 7 9; do head -c $((k * 1024 + 3)) /dev/urandom > "$1/few/large$k"; done
    ln "$1/few/f1" "$1/hardlink"
    ln -s few/f2 "$1/symlink"
}
case "$mode" in
seeds)
    echo 1 > /proc/sys/kernel/sysrq
    echo "DISK 1"
    mount -t reiserfs /dev/vda /mnt || { echo "JOB-FAILED mount 1"; dmesg | tail -5; poweroff -f; }
    smalltree /mnt/tree filled
    cd /mnt; listing; cd /
    umount /mnt || echo "JOB-FAILED umount"
    echo "DISK 2"
    mount -t reiserfs /dev/vdb /mnt || { echo "JOB-FAILED mount 2"; dmesg | tail -5; poweroff -f; }
    smalltree /mnt/tree crashed
    rm -rf /mnt/tree/few/f3 /mnt/tree/many/entry-with-a-longer-name-1*
    sync
    cd /mnt; listing
    stop
    echo b > /proc/sysrq-trigger
    sleep 10
    ;;
put)
    n=0
    for letter in a b c d e f g h i j k l m n o p q; do
        [ $n -lt "$disks" ] || break
        n=$((n + 1))
        echo "DISK $n"
        step mount $n
        mount -t reiserfs /dev/vd$letter /mnt || { echo "JOB-FAILED mount $n"; dmesg | tail -5; continue; }
        step write $n
        mkdir /mnt/new; head -c 1048577 /dev/urandom > /mnt/new/data || echo "JOB-FAILED write"
        for k in $(seq 1 100); do echo $k > /mnt/new/f$k || echo "JOB-FAILED write"; done
        step sync $n
        sync || echo "JOB-FAILED sync"
        cd /mnt; listing; cd /
        step umount $n
        umount /mnt || echo "JOB-FAILED umount"
    done
    ;;
write)
    maketree /tmp/src first
    mount -t reiserfs /dev/vda /mnt || { echo "JOB-FAILED mount"; dmesg | tail -5; poweroff -f; }
    head -c 16777216 /dev/zero > /mnt/hole || echo "JOB-FAILED hole"
    cp -a /tmp/src /mnt/tree || echo "JOB-FAILED cp"
    rm /mnt/hole || echo "JOB-FAILED rm"
    cd /mnt; listing; cd /
    umount /mnt || echo "JOB-FAILED umount"
    ;;
matrix)
    mount -t reiserfs /dev/vda /mnt || { echo "JOB-FAILED mount"; poweroff -f; }
    cd /mnt
    # Files behind a filler that goes again: a shrink moves them into the
    # space the filler leaves.
    head -c 16777216 /dev/zero > filler || echo "JOB-FAILED filler"
    mkdir a b c empty
    k=0
    for d in a b c; do
        for s in 3000 40000 300000 700000 1500000; do
            k=$((k + 1)); contents $d/f$k $((s + k)) > $d/f$k || echo "JOB-FAILED write"
        done
    done
    contents large1 2000000 > large1; contents large2 3000000 > large2
    rm filler
    listing
    cd /; umount /mnt || echo "JOB-FAILED umount"
    ;;
crash)
    maketree /tmp/src second
    echo 1 > /proc/sys/kernel/sysrq
    mount -t reiserfs /dev/vda /mnt || { echo "JOB-FAILED mount"; dmesg | tail -5; poweroff -f; }
    cp -a /tmp/src /mnt/after || echo "JOB-FAILED cp"
    rm -rf /mnt/tree/dir1 /mnt/tree/large/f3
    sync
    cd /mnt; listing
    stop
    echo b > /proc/sysrq-trigger
    sleep 10
    ;;
read)
    n=0
    for letter in a b c d e f g h i j k l m n o p q; do
        [ $n -lt "$disks" ] || break
        n=$((n + 1))
        echo "DISK $n"
        step mount $n
        mount -t reiserfs -o ro /dev/vd$letter /mnt || { echo "JOB-FAILED mount $n"; continue; }
        cd /mnt; listing; cd /
        umount /mnt
    done
    ;;
esac
echo "JOB-DONE"
poweroff -f
INIT
    chmod +x "$tree/init"
    (cd "$tree" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$build/initrd.gz") || fail "initramfs"
    rm -rf "$build/unpacked" "$tree"
    # Another run may have made the same root meanwhile.
    mv -T "$build" "$root" 2>/dev/null || rm -rf "$build"
    [ -f "$root/initrd.gz" ] || fail "no initramfs"
fi

case "$mode" in
write|crash|matrix) image="$2" out="$3"; images=("$image") ;;
seeds) out="$2"; images=("$3" "$4") ;;
put|read) out="$2"; shift 2; images=("$@") ;;
*) fail "unknown mode $mode" ;;
esac
[ ${#images[@]} -le 17 ] || fail "at most 17 images"
drives=()
for image in "${images[@]}"; do drives+=(-drive "file=$image,if=virtio,format=raw,cache=unsafe"); done
log=$(mktemp)
snap=$(mktemp -d)
trap 'rm -rf "$log" "$log.out" "$snap"' EXIT
# The job's output comes back on a disk of its own after the images
# (read up to its first zero byte), appended to the console's log.
drives+=(-drive "file=$log.out,if=virtio,format=raw,cache=unsafe")
# The emulator alone, never KVM: where this machine is itself a virtual
# machine, KVM can stall before the kernel starts, and these jobs are short.
accel=tcg
# The uncompressed kernel where vm_kernel.py could make it.
kernel="$root/vmlinuz"
[ -f "$root/vmlinux" ] && kernel="$root/vmlinux"
# A job takes some 10 s and a read of seventeen images some 100 s on a
# quiet processor.  A machine whose task waited a minute for a disk (its
# panic) or that stops answering within its limit is booted again, up to
# three times in all, from the images as they were before; the console's
# last step shows where it stopped.
limit=$((180 + 15 * ${#images[@]}))
k=0
for image in "${images[@]}"; do
    k=$((k + 1)); cp --sparse=always "$image" "$snap/$k" || fail "cannot copy $image"
done
for try in 1 2 3; do
    rm -f "$log.out"
    truncate -s 64M "$log.out" || fail "cannot make $log.out"
    # no_timer_check: on a busy host the emulated processor can miss the
    # kernel's early check of the timer interrupt, and the kernel then stops
    # at boot ("IO-APIC + timer doesn't work!").  loglevel=1 still shows a
    # panic in the log.  No network card: its boot ROM alone, run by the
    # emulator, costs some two processor-seconds a boot.  The disks notify
    # the guest of every completed request (event_idx=off): with the
    # notifications the virtio ring can suppress, 4 of 18 boots lost a read
    # on a loaded host, and none of 18 beside them without.
    timeout $limit qemu-system-x86_64 -machine accel=$accel -m 512 -smp 1 -nographic -no-reboot -nic none \
        -global virtio-blk-pci.event_idx=off \
        -kernel "$kernel" -initrd "$root/initrd.gz" \
        -append "console=ttyS0 quiet loglevel=1 no_timer_check panic=-1 rfsmode=$mode rfsdisks=${#images[@]}" \
        "${drives[@]}" > "$log" 2>&1
    rc=$?
    tr -d '\0' < "$log.out" >> "$log"
    if [ $rc = 124 ]; then
        why="stopped answering after $limit s"
    elif grep -aq "hung_task: blocked tasks" "$log"; then
        why="waited a minute for a disk"
    else
        break
    fi
    last=$(tr -d '\r' < "$log" | grep -a '^STEP ' | tail -1)
    [ $try = 3 ] && { tail -20 "$log"; fail "the virtual machine $why, three boots in a row (${last:-before its job})"; }
    echo "note: the virtual machine $why (${last:-before its job}); booting it once more" >&2
    k=0
    for image in "${images[@]}"; do
        k=$((k + 1)); cp --sparse=always "$snap/$k" "$image" || fail "cannot restore $image"
    done
done
grep -q "JOB $mode" "$log" || { tail -20 "$log"; fail "the VM did not run the job"; }
grep -q "JOB-FAILED" "$log" && { tail -20 "$log"; fail "the VM job failed"; }
tr -d '\r' < "$log" | sed -n '/^DISK [0-9]*$/p;/^LIST-BEGIN$/,/^LIST-END$/p' | grep -v '^LIST-' > "$out"
[ "$mode" = crash ] || [ "$mode" = seeds ] || grep -q "JOB-DONE" "$log" || { tail -20 "$log"; fail "the VM job did not finish"; }
exit 0
