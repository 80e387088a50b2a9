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
# file, in path order.  The machine is vm_boot.sh's, its initramfs made in
# ~/.cache/wzt-cleanup/xfs-vm.  Exit 77 when the emulator or the packages
# are missing (a failure under CI=true).
set -u
mode="$1"
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
missing() {
    [ "${CI:-}" = true ] && fail "$*"
    echo "SKIP: $*"; exit 77
}
# shellcheck source=vm_boot.sh
source "$here/vm_boot.sh"
case "$mode" in
logs) out="$4"; images=("$2" "$3") ;;
*) fail "unknown mode $mode" ;;
esac
vm_packages
cache="$HOME/.cache/wzt-cleanup/xfs-vm"
mkdir -p "$cache"
digest=$( (echo "$debs"; cat "$0" "$here/vm_boot.sh" "$here/vm_kernel.py") | md5sum | cut -c1-12)
vm_root "$cache" "$digest" drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev \
    drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci drivers/block/virtio_blk crypto/crc32c_generic \
    lib/libcrc32c fs/xfs/xfs <<'INIT'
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
vm_boot "xfsmode=$mode xfsdisks=${#images[@]}" "${images[@]}"
grep -q "JOB $mode" "$log" || { tail -20 "$log"; fail "the VM did not run the job"; }
grep -q "JOB-FAILED" "$log" && { tail -20 "$log"; fail "the VM job failed"; }
tr -d '\r' < "$log" | sed -n '/^LIST-BEGIN$/,/^LIST-END$/p' | grep -v '^LIST-' > "$out"
exit 0
