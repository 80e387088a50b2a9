# The pieces of a test virtual machine (sourced by the VM scripts, which
# define `fail` and `missing`): Debian 12's kernel and busybox-static,
# downloaded (never installed) into ~/.cache/wzt-cleanup/jfs-vm by
# scripts/setup.sh or here; an initramfs of busybox, chosen kernel modules
# and an init script; one boot under qemu-system-x86_64 whose job's output
# comes back on a disk of its own after the images.
#
#   vm_packages                   sets `debs`, the package files
#   vm_root CACHE DIGEST MODULE...
#                                 sets `root`, CACHE/root-DIGEST, holding the kernel and the
#                                 initramfs made with the modules (paths below the kernel's
#                                 module folder, without .ko) and the init script read from
#                                 standard input; made once per DIGEST
#   vm_boot APPEND IMAGE...       boots `root` with the images as virtio disks and APPEND on the
#                                 kernel's command line; sets `log`, a file with the console's
#                                 output and then the job's (removed at exit)

vm_packages() {
    local packages="$HOME/.cache/wzt-cleanup/jfs-vm" kernel
    command -v qemu-system-x86_64 >/dev/null 2>&1 || missing "qemu-system-x86_64 missing"
    mkdir -p "$packages"
    if ! ls "$packages"/linux-image-*.deb "$packages"/busybox-static_*.deb >/dev/null 2>&1; then
        kernel=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' 2>/dev/null | cut -d' ' -f1 | sort -V | tail -1)
        [ -n "$kernel" ] || missing "no Debian 12 kernel package known to apt"
        (cd "$packages" && apt-get download "$kernel" busybox-static >/dev/null 2>&1) ||
            missing "cannot download the kernel and busybox packages"
    fi
    debs=$(ls "$packages"/linux-image-*.deb "$packages"/busybox-static_*.deb)
}

vm_root() {
    local cache=$1 digest=$2 build tree modules m deb
    shift 2
    root="$cache/root-$digest"
    if [ -f "$root/initrd.gz" ]; then
        cat > /dev/null
        return 0
    fi
    # Those of earlier versions go once they are an hour old.
    find "$cache" -maxdepth 1 -name 'root-*' -mmin +60 -exec rm -rf {} + 2>/dev/null
    build="$cache/build-$$"
    rm -rf "$build"
    tree="$build/tree"
    mkdir -p "$tree" || fail "cannot make $tree"
    for deb in $debs; do dpkg -x "$deb" "$build/unpacked" || fail "dpkg -x $deb"; done
    cp "$build"/unpacked/boot/vmlinuz-* "$build/vmlinuz" || fail "no kernel image"
    # The uncompressed kernel, which qemu starts at its PVH entry: half the
    # boot's time.  Without it the compressed one boots.
    python3 "$(dirname "${BASH_SOURCE[0]}")/vm_kernel.py" "$build/vmlinuz" "$build/vmlinux" ||
        echo "note: the virtual machine boots the compressed kernel" >&2
    mkdir -p "$tree"/{bin,dev,proc,sys,mnt,lib,tmp}
    cp "$build/unpacked/bin/busybox" "$tree/bin/" || fail "no busybox"
    modules=$(ls -d "$build"/unpacked/lib/modules/*/kernel)
    for m in "$@"; do cp "$modules/$m.ko" "$tree/lib/" || fail "no module $m"; done
    cat > "$tree/init" || fail "no init"
    chmod +x "$tree/init"
    (cd "$tree" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$build/initrd.gz") || fail "initramfs"
    rm -rf "$build/unpacked" "$tree"
    # Another run may have made the same root meanwhile.
    mv -T "$build" "$root" 2>/dev/null || rm -rf "$build"
    [ -f "$root/initrd.gz" ] || fail "no initramfs"
}

vm_boot() {
    local append=$1 image kernel drives=()
    shift
    for image in "$@"; do drives+=(-drive "file=$image,if=virtio,format=raw,cache=unsafe"); done
    log=$(mktemp)
    trap 'rm -f "$log" "$log.out"' EXIT
    # The job's output comes back on a disk of its own after the images
    # (read up to its first zero byte), appended to the console's log.
    truncate -s 64M "$log.out" || fail "cannot make $log.out"
    drives+=(-drive "file=$log.out,if=virtio,format=raw,cache=unsafe")
    kernel="$root/vmlinuz"
    [ -f "$root/vmlinux" ] && kernel="$root/vmlinux"
    # The emulator alone, never KVM: where this machine is itself a virtual
    # machine, KVM can stall before the kernel starts, and these jobs are
    # short.  no_timer_check: on a busy host the emulated processor can
    # miss the kernel's early check of the timer interrupt.  No network
    # card: its boot ROM alone costs some two processor-seconds a boot.
    timeout 600 qemu-system-x86_64 -machine accel=tcg -m 512 -smp 1 -nographic -no-reboot -nic none \
        -kernel "$kernel" -initrd "$root/initrd.gz" \
        -append "console=ttyS0 quiet loglevel=1 no_timer_check panic=-1 $append" \
        "${drives[@]}" > "$log" 2>&1
    tr -d '\0' < "$log.out" >> "$log"
}
