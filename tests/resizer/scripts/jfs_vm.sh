#!/bin/bash
# Runs a job on a JFS image inside Debian 12's kernel (booted under
# qemu-system-x86_64 with a busybox initramfs, the image as a virtio disk),
# since no tool writes files into JFS without mounting it.
#
#   jfs_vm.sh fill  IMAGE     mounts, writes the test tree, unmounts
#   jfs_vm.sh write IMAGE [/dev/null IMAGE ...]
#                             mounts each in turn, writes a few files and directories,
#                             unmounts (one boot for all)
#   jfs_vm.sh bulk  IMAGE MIB mounts, writes MIB MiB in files of 8 MiB, unmounts (for benchmarks)
#   jfs_vm.sh groups IMAGE    mounts, writes a directory with a 2 MiB file into each of 18
#                             allocation groups, then 33000 files into the root directory,
#                             unmounts (an aggregate of 1 GiB or more: 32 groups)
#   jfs_vm.sh dirty IMAGE OUT mounts, writes and fsyncs changes, lists the tree into OUT (as list
#                             does), powers off without unmounting
#   jfs_vm.sh matrix IMAGE OUT mounts, writes files of 3 KB to 3 MB in three folders behind a
#                             filler of 16 MiB that it removes again, lists the tree into OUT,
#                             unmounts
#   jfs_vm.sh fsync IMAGE OUT mounts, makes changes durable by fsync of each file and folder
#                             they touch (never a global sync, so that their metadata is in the
#                             journal alone), lists the tree into OUT, powers off without unmounting
#   jfs_vm.sh list  IMAGE OUT [IMAGE OUT ...]
#                             mounts each read-only; its OUT gets "MODE SIZE LINKS PATH" of
#                             every entry and the md5sum of every file (one boot for all)
#
# The kernel, busybox-static and attr packages are downloaded (never
# installed) into ~/.cache/wzt-cleanup/jfs-vm by scripts/setup.sh, or here
# when missing.  Exit 77 when the emulator or the packages are missing
# (a failure under CI=true).
set -u
mode="$1" image="$2" out="${3:-/dev/null}"
fail() { echo "FAIL: $*" >&2; exit 1; }
missing() {
    [ "${CI:-}" = true ] && fail "$*"
    echo "SKIP: $*"; exit 77
}
command -v qemu-system-x86_64 >/dev/null 2>&1 || missing "qemu-system-x86_64 missing"
cache="$HOME/.cache/wzt-cleanup/jfs-vm"
mkdir -p "$cache"
if ! ls "$cache"/linux-image-*.deb "$cache"/busybox-static_*.deb "$cache"/attr_*.deb "$cache"/libattr1_*.deb \
        >/dev/null 2>&1; then
    kernel=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' 2>/dev/null | cut -d' ' -f1 | sort -V | tail -1)
    [ -n "$kernel" ] || missing "no Debian 12 kernel package known to apt"
    (cd "$cache" && apt-get download "$kernel" busybox-static attr libattr1 >/dev/null 2>&1) ||
        missing "cannot download the kernel and busybox packages"
fi

# The unpacked packages and the initramfs, made once per package set and script.
digest=$( (ls "$cache"/*.deb; cat "$0" "$(dirname "$0")/vm_kernel.py") | md5sum | cut -c1-12)
root="$cache/root-$digest"
# One script at a time makes it (the tests that boot run side by side).
exec 9> "$cache/root.lock"
flock 9 || fail "cannot lock $cache/root.lock"
if [ ! -f "$root/initrd.gz" ]; then
    rm -rf "$cache"/root-*
    tree="$root/tree"
    mkdir -p "$tree" || fail "cannot make $tree"
    for deb in "$cache"/*.deb; do dpkg -x "$deb" "$root/unpacked" || fail "dpkg -x $deb"; done
    cp "$root"/unpacked/boot/vmlinuz-* "$root/vmlinuz" || fail "no kernel image"
    # The uncompressed kernel, which qemu starts at its PVH entry: half the
    # boot's time.  Without it the compressed one boots.
    python3 "$(dirname "$0")/vm_kernel.py" "$root/vmlinuz" "$root/vmlinux" ||
        echo "note: the virtual machine boots the compressed kernel" >&2
    mkdir -p "$tree"/{bin,dev,proc,sys,mnt,tmp,lib,lib64,usr/lib/x86_64-linux-gnu}
    cp "$root/unpacked/bin/busybox" "$tree/bin/" || fail "no busybox"
    cp "$root/unpacked/usr/bin/setfattr" "$tree/bin/"
    cp -L "$root"/unpacked/usr/lib/x86_64-linux-gnu/libattr.so.1 "$tree/usr/lib/x86_64-linux-gnu/"
    cp -L /lib/x86_64-linux-gnu/libc.so.6 "$tree/usr/lib/x86_64-linux-gnu/"
    cp -L /lib64/ld-linux-x86-64.so.2 "$tree/lib64/"
    modules=$(ls -d "$root"/unpacked/lib/modules/*/kernel)
    for m in drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev \
             drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci drivers/block/virtio_blk fs/jfs/jfs; do
        cp "$modules/$m.ko" "$tree/lib/" || fail "no module $m"
    done
    cat > "$tree/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk jfs; do
    insmod /lib/$m.ko
done
mode=$(sed -n 's/.*jfsmode=\([a-z]*\).*/\1/p' /proc/cmdline)
disks=$(sed -n 's/.*jfsdisks=\([0-9]*\).*/\1/p' /proc/cmdline)
out=/dev/vd$(echo abcdefghijklmnopq | cut -c$((${disks:-1} + 1)))
i=0; while [ ! -b $out ] && [ $i -lt 200 ]; do usleep 50000; i=$((i + 1)); done
echo "JOB $mode"
# What the job prints goes to the disk after the images, written out before
# the machine stops (poweroff below, or stop before a reset): the emulated
# serial port moves some 250 KB a second, and the listings run to megabytes.
exec 3>&1 >/tmp/out
stop() { exec >&3; dd if=/tmp/out of=$out bs=1M conv=fsync 2>/dev/null || echo "JOB-FAILED output"; }
poweroff() { stop; /bin/poweroff "$@"; }
# File contents that xz packs tightly yet tell every sector apart: sector S
# of the file tagged TAG (its path) is the line "S TAG" padded to 512
# bytes, so a block read from the wrong place, twice or not at all changes
# the md5sum of its file; the number comes first, so that the short tails
# of the files differ too.
#   sectors TAG FIRST COUNT   sectors FIRST to FIRST + COUNT - 1
#   contents TAG BYTES        the first BYTES bytes
sectors() {
    awk -v t="$1" -v a="$2" -v n="$3" 'BEGIN { for (s = a; s < a + n; s++) printf "%-511s\n", s " " t }'
}
contents() { sectors "$1" 0 $((($2 + 511) / 512)) | head -c "$2"; }
case "$mode" in
fill)
    mount -t jfs /dev/vda /mnt || { echo "JOB-FAILED mount"; poweroff -f; }
    cd /mnt
    for s in 0 1 511 4096 4097 65536 1048577 8388608; do
        contents size$s $s > size$s
    done
    # A sparse file, and one that starts with a hole.
    sectors sparse 0 24 | dd of=sparse bs=4096 2>/dev/null
    sectors sparse 2400 16 | dd of=sparse bs=4096 seek=300 conv=notrunc 2>/dev/null
    sectors holefirst 616 8 | dd of=holefirst bs=4096 seek=77 2>/dev/null
    # Two files written in turns with a sync between: many extents each.
    for k in $(seq 0 39); do
        sectors turn1 $((16 * k)) 8 | dd of=turn1 bs=4096 seek=$((2 * k)) conv=notrunc 2>/dev/null
        sectors turn2 $((16 * k)) 8 | dd of=turn2 bs=4096 seek=$((2 * k)) conv=notrunc 2>/dev/null
        sync
    done
    mkdir many deep
    for k in $(seq 1 300); do echo $k > many/entry-with-a-longer-name-$k; done
    d=deep; for k in 1 2 3 4 5 6; do mkdir $d/level$k; d=$d/level$k; done; echo bottom > $d/file
    ln -s $(printf 'L%.0s' $(seq 200)) longlink
    ln -s size4096 shortlink
    mkfifo fifo
    mknod chardev c 1 3
    mknod blockdev b 7 0
    echo attrs > withattrs
    setfattr -n user.small -v tiny withattrs
    setfattr -n user.large -v $(printf 'v%.0s' $(seq 400)) withattrs
    mkdir inodes
    for k in $(seq 1 4200); do : > inodes/i$k; done
    rm -f inodes/i1 inodes/i2000 size1
    cd /; umount /mnt || echo "JOB-FAILED umount"
    ;;
bulk)
    mount -t jfs /dev/vda /mnt || { echo "JOB-FAILED mount"; poweroff -f; }
    mib=$(sed -n 's/.*jfsbulk=\([0-9]*\).*/\1/p' /proc/cmdline)
    mkdir /mnt/bulk; k=0
    while [ $((k * 8)) -lt "${mib:-0}" ]; do
        yes "bulk file $k" | head -c 8388608 > /mnt/bulk/f$k || echo "JOB-FAILED write"
        k=$((k + 1))
    done
    umount /mnt || echo "JOB-FAILED umount"
    ;;
groups)
    mount -t jfs /dev/vda /mnt || { echo "JOB-FAILED mount"; poweroff -f; }
    cd /mnt
    # A new directory goes to the next group with at least the average free
    # space: the file written into each leaves its group below it, so every
    # directory opens an inode allocation group of its own.
    for k in $(seq 1 18); do
        mkdir g$k; contents g$k/data 2097152 > g$k/data || echo "JOB-FAILED write"; sync
    done
    # The root's group fills its first inode allocation group and opens one
    # numbered after the directories' groups.
    k=0
    while [ $k -lt 33000 ]; do
        k=$((k + 1)); : > f$k
        [ $((k % 1000)) = 0 ] && echo $k > f$k
    done
    cd /; umount /mnt || echo "JOB-FAILED umount"
    ;;
write)
    for disk in $(echo abcdefghijklmnop | cut -c1-"${disks:-1}" | sed 's/./& /g'); do
        mount -t jfs /dev/vd$disk /mnt || { echo "JOB-FAILED mount vd$disk"; poweroff -f; }
        mkdir /mnt/new; contents new/data 1048577 > /mnt/new/data
        for k in $(seq 1 100); do echo $k > /mnt/new/f$k; done
        umount /mnt || echo "JOB-FAILED umount vd$disk"
    done
    ;;
dirty)
    mount -t jfs /dev/vda /mnt || { echo "JOB-FAILED mount"; poweroff -f; }
    cd /mnt
    echo after > dirty-new; sync
    mkdir dirty-dir; for k in $(seq 1 40); do echo $k > dirty-dir/f$k; done; sync
    rm -rf many; sync
    sectors dirty-big 0 512 | dd of=dirty-big bs=4096 2>/dev/null; sync
    # The tree as the kernel sees it before the power goes.
    echo LIST-BEGIN
    find . | sort | xargs stat -c '%A %s %h %n'
    find . -type f | sort | xargs md5sum
    echo LIST-END
    sync
    stop
    echo o > /proc/sysrq-trigger
    sleep 10
    ;;
matrix)
    mount -t jfs /dev/vda /mnt || { echo "JOB-FAILED mount"; poweroff -f; }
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
    echo LIST-BEGIN
    find . | sort | xargs stat -c '%A %s %h %n'
    find . -type f | sort | xargs md5sum
    echo LIST-END
    cd /; umount /mnt || echo "JOB-FAILED umount"
    ;;
fsync)
    mount -t jfs /dev/vda /mnt || { echo "JOB-FAILED mount"; poweroff -f; }
    cd /mnt
    mkdir synced; sync synced .
    # Files in a folder that grows past its root into pages of its own.
    for k in $(seq 1 200); do echo "synced file $k" > synced/file-with-a-longer-name-$k; sync synced/file-with-a-longer-name-$k; done
    sync synced
    # A large file, and one that grows extent by extent.
    contents synced/big 2000000 > synced/big; sync synced/big
    for k in $(seq 0 30); do
        sectors synced/grown $((24 * k)) 8 | dd of=synced/grown bs=4096 seek=$((3 * k)) conv=notrunc,fsync 2>/dev/null
    done
    # Files removed (whole inode extents among them), moved, linked, truncated.
    k=0; while [ $k -lt 100 ]; do k=$((k + 1)); rm -f new/f$k; done
    sync new
    mv synced/file-with-a-longer-name-7 new/moved; sync synced new
    ln synced/file-with-a-longer-name-8 synced/hard; ln -s big synced/soft; sync synced
    truncate -s 5000 synced/big; sync synced/big
    mkdir synced/sub synced/sub/deeper; sync synced
    for k in $(seq 1 20); do contents synced/sub/deeper/d$k $((k * 999)) > synced/sub/deeper/d$k; sync synced/sub/deeper/d$k; done
    sync synced/sub/deeper synced/sub
    rm -f synced/sub/deeper/d1 synced/sub/deeper/d2
    # The fsync of a folder after an unlink can return with the unlink only
    # in memory; the fsync of a new file writes the journal out to its own
    # record, every earlier change with it, so that the tree listed below
    # is the tree the journal holds.
    echo end > synced/marker; sync synced/marker
    echo LIST-BEGIN
    find . | sort | xargs stat -c '%A %s %h %n'
    find . -type f | sort | xargs md5sum
    echo LIST-END
    stop
    echo o > /proc/sysrq-trigger
    sleep 10
    ;;
list)
    for disk in $(echo abcdefghijklmnop | cut -c1-"${disks:-1}" | sed 's/./& /g'); do
        mount -t jfs -o ro /dev/vd$disk /mnt || { echo "JOB-FAILED mount vd$disk"; poweroff -f; }
        cd /mnt
        echo LIST-BEGIN
        find . | sort | xargs stat -c '%A %s %h %n'
        find . -type f | sort | xargs md5sum
        echo LIST-END
        cd /; umount /mnt
    done
    ;;
esac
echo "JOB-DONE"
poweroff -f
INIT
    chmod +x "$tree/init"
    (cd "$tree" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$root/initrd.gz") || fail "initramfs"
    rm -rf "$root/unpacked"
fi
exec 9>&-

log=$(mktemp)
trap 'rm -f "$log" "$log.out"' EXIT
# The emulator alone, never KVM: where this machine is itself a virtual
# machine, KVM can stall before the kernel starts, and these jobs are short.
accel=tcg
# The uncompressed kernel where vm_kernel.py could make it.
kernel="$root/vmlinuz"
[ -f "$root/vmlinux" ] && kernel="$root/vmlinux"
# The images (and where each listing goes): IMAGE OUT [IMAGE OUT ...].
shift
bulk=0
[ "$mode" = bulk ] && { bulk="${2:-0}"; set -- "$1"; }
drives=() outs=()
while [ $# -gt 0 ]; do
    drives+=(-drive file="$1",if=virtio,format=raw,cache=unsafe)
    outs+=("${2:-/dev/null}")
    shift; [ $# -gt 0 ] && shift
done
[ ${#outs[@]} -le 16 ] || fail "at most 16 images"
# The job's output comes back on a disk of its own after the images
# (read up to its first zero byte), appended to the console's log.
truncate -s 64M "$log.out" || fail "cannot make $log.out"
drives+=(-drive file="$log.out",if=virtio,format=raw,cache=unsafe)
# no_timer_check: on a busy host the emulated processor can miss the
# kernel's early check of the timer interrupt, and the kernel then stops
# at boot ("IO-APIC + timer doesn't work!").  loglevel=1 still shows a
# panic in the log.  No network card: its boot ROM alone, run by the
# emulator, costs some two processor-seconds a boot.
timeout 600 qemu-system-x86_64 -machine accel=$accel -m 512 -smp 1 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$root/initrd.gz" \
    -append "console=ttyS0 quiet loglevel=1 no_timer_check panic=-1 jfsmode=$mode jfsdisks=${#outs[@]} jfsbulk=$bulk" \
    "${drives[@]}" > "$log" 2>&1
tr -d '\0' < "$log.out" >> "$log"
grep -q "JOB $mode" "$log" || { tail -20 "$log"; fail "the VM did not run the job"; }
grep -q "JOB-FAILED" "$log" && { tail -20 "$log"; fail "the VM job failed"; }
if [ "$mode" = list ] || [ "$mode" = dirty ] || [ "$mode" = fsync ] || [ "$mode" = matrix ]; then
    k=0
    for o in "${outs[@]}"; do
        k=$((k + 1))
        tr -d '\r' < "$log" | awk -v want=$k '/^LIST-BEGIN$/ { n++; inside = n == want; next }
                                             /^LIST-END$/ { inside = 0; next } inside' > "$o"
    done
fi
[ "$mode" = dirty ] || [ "$mode" = fsync ] || grep -q "JOB-DONE" "$log" || { tail -20 "$log"; fail "the VM job did not finish"; }
exit 0
