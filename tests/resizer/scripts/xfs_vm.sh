#!/bin/bash
# Runs a job on XFS images inside Debian 12's kernel (booted under
# qemu-system-x86_64 with a busybox initramfs, each image a virtio disk),
# for volumes whose log only the kernel writes.
#
#   xfs_vm.sh logs CLEAN DIRTY OUT   mounts CLEAN, writes files of 3 KB to 1.5 MB into three
#                                    folders, unmounts; then mounts DIRTY, writes the same
#                                    files one by one, each made durable by the fsync of the
#                                    file and of its folder (never a global sync, so that the
#                                    changes are committed in the log and, most of them, only
#                                    there), lists DIRTY into OUT and powers off without
#                                    unmounting: its log holds committed changes
#
# A listing has "MODE SIZE PATH" of every entry and the sha256sum of every
# file, in path order.  The kernel and busybox-static packages are those
# scripts/setup.sh downloads (never installed) for the virtual machines of
# the tests, into ~/.cache/wzt-cleanup/jfs-vm; the initramfs is made in
# ~/.cache/wzt-cleanup/xfs-vm.  Exit 77 when the emulator or the packages
# are missing (a failure under CI=true).
set -u
mode="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
missing() {
    [ "${CI:-}" = true ] && fail "$*"
    echo "SKIP: $*"; exit 77
}
command -v qemu-system-x86_64 >/dev/null 2>&1 || missing "qemu-system-x86_64 missing"
packages="$HOME/.cache/wzt-cleanup/jfs-vm"
cache="$HOME/.cache/wzt-cleanup/xfs-vm"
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
    find "$cache" -maxdepth 1 \( -name 'root-*' -o -name 'logs-*' \) -mmin +60 -exec rm -rf {} + 2>/dev/null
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
             crypto/crc32c_generic lib/libcrc32c fs/xfs/xfs; do
        cp "$modules/$m.ko" "$tree/lib/" || fail "no module $m"
    done
    cat > "$tree/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk crc32c_generic \
         libcrc32c xfs; do
    insmod /lib/$m.ko || echo "JOB-FAILED insmod $m"
done
mode=$(sed -n 's/.*xfsmode=\([a-z]*\).*/\1/p' /proc/cmdline)
disks=$(sed -n 's/.*xfsdisks=\([0-9]*\).*/\1/p' /proc/cmdline)
out=/dev/vd$(echo abcdefghijklmnopqr | cut -c$((${disks:-1} + 1)))
i=0; while [ ! -b $out ] && [ $i -lt 200 ]; do usleep 50000; i=$((i + 1)); done
echo "JOB $mode"
# What the job prints goes to the disk after the images, written out before
# the machine stops (poweroff below, or stop before the power goes).
exec 3>&1 >/tmp/out
stop() { exec >&3; dd if=/tmp/out of=$out bs=1M conv=fsync 2>/dev/null || echo "JOB-FAILED output"; }
poweroff() { stop; /bin/poweroff "$@"; }
listing() {
    echo LIST-BEGIN
    find . | sort | xargs stat -c '%A %s %n'
    find . -type f | sort | xargs sha256sum
    echo LIST-END
}
# Sector S of the file tagged TAG is the line "S TAG" padded to 512 bytes:
# a block read from the wrong place changes its file's digest.
contents() {
    awk -v t="$1" -v n=$((($2 + 511) / 512)) 'BEGIN { for (s = 0; s < n; s++) printf "%-511s\n", s " " t }' | head -c "$2"
}
# Five files a folder in a, b and c, and two at the root; with "each",
# every file and its folder are made durable one by one.
files() {
    local d s k=0
    mkdir a b c empty
    [ "$1" = each ] && sync -f .
    for d in a b c; do
        for s in 3000 40000 300000 700000 1500000; do
            k=$((k + 1)); contents $d/f$k $((s + k)) > $d/f$k || echo "JOB-FAILED write"
            [ "$1" = each ] && { sync $d/f$k; sync $d; }
        done
    done
    contents large1 2000000 > large1; contents large2 3000000 > large2
    [ "$1" = each ] && { sync large1; sync large2; sync .; }
}
case "$mode" in
logs)
    echo 1 > /proc/sys/kernel/sysrq
    mount -t xfs /dev/vda /mnt || { echo "JOB-FAILED mount 1"; dmesg | tail -5; poweroff -f; }
    cd /mnt; files all; cd /
    umount /mnt || echo "JOB-FAILED umount"
    mount -t xfs /dev/vdb /mnt || { echo "JOB-FAILED mount 2"; dmesg | tail -5; poweroff -f; }
    cd /mnt; files each; listing
    stop
    echo o > /proc/sysrq-trigger
    sleep 10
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
logs) out="$4"; images=("$2" "$3") ;;
*) fail "unknown mode $mode" ;;
esac
drives=()
for image in "${images[@]}"; do drives+=(-drive "file=$image,if=virtio,format=raw,cache=unsafe"); done
log=$(mktemp)
trap 'rm -f "$log" "$log.out"' EXIT
# The job's output comes back on a disk of its own after the images
# (read up to its first zero byte), appended to the console's log.
truncate -s 64M "$log.out" || fail "cannot make $log.out"
drives+=(-drive "file=$log.out,if=virtio,format=raw,cache=unsafe")
# The emulator alone, never KVM: where this machine is itself a virtual
# machine, KVM can stall before the kernel starts, and these jobs are short.
accel=tcg
kernel="$root/vmlinuz"
[ -f "$root/vmlinux" ] && kernel="$root/vmlinux"
# no_timer_check: on a busy host the emulated processor can miss the
# kernel's early check of the timer interrupt.  No network card: its boot
# ROM alone costs some two processor-seconds a boot.
timeout 600 qemu-system-x86_64 -machine accel=$accel -m 512 -smp 1 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$root/initrd.gz" \
    -append "console=ttyS0 quiet loglevel=1 no_timer_check panic=-1 xfsmode=$mode xfsdisks=${#images[@]}" \
    "${drives[@]}" > "$log" 2>&1
tr -d '\0' < "$log.out" >> "$log"
grep -q "JOB $mode" "$log" || { tail -20 "$log"; fail "the VM did not run the job"; }
grep -q "JOB-FAILED" "$log" && { tail -20 "$log"; fail "the VM job failed"; }
tr -d '\r' < "$log" | sed -n '/^LIST-BEGIN$/,/^LIST-END$/p' | grep -v '^LIST-' > "$out"
exit 0
