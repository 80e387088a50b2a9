#!/usr/bin/env bash
# Installs everything the build, the tests and the oracles need on a Debian 12
# machine, and builds the cross ICU into the cache (reused when present).
#
#   scripts/setup.sh [--no-icu]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

export DEBIAN_FRONTEND=noninteractive
SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo

# ICU for mingw is built from Debian's source package: add a deb-src entry.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ 2>/dev/null &&
   ! grep -qs '^deb-src' /etc/apt/sources.list 2>/dev/null; then
    src=/etc/apt/sources.list.d/debian.sources
    if [ -f "$src" ]; then
        sed -n '1,/^$/p' "$src" | sed 's/^Types: deb$/Types: deb-src/' |
            sed 's/^Suites: .*/Suites: bookworm/' | $SUDO tee /etc/apt/sources.list.d/wzt-src.sources >/dev/null
    else
        echo 'deb-src http://deb.debian.org/debian bookworm main' | $SUDO tee /etc/apt/sources.list.d/wzt-src.list >/dev/null
    fi
fi

# hfsprogs (the HFS+ oracles mkfs.hfsplus and fsck.hfsplus) is in Debian's
# non-free component only: add that component for the main suite.
if ! grep -rqsE '^(Components:|deb ).*non-free( |$)' /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null; then
    src=/etc/apt/sources.list.d/debian.sources
    if [ -f "$src" ]; then
        sed -n '1,/^$/p' "$src" | sed 's/^Suites: .*/Suites: bookworm/; s/^Components: .*/Components: non-free/' |
            $SUDO tee /etc/apt/sources.list.d/wzt-non-free.sources >/dev/null
    else
        echo 'deb http://deb.debian.org/debian bookworm non-free' | $SUDO tee /etc/apt/sources.list.d/wzt-non-free.list >/dev/null
    fi
fi

packages=(
    # build
    cmake ninja-build ccache g++ make python3 dpkg-dev pkg-config xxd
    g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools libz-mingw-w64-dev
    googletest libgtest-dev libicu-dev icu-devtools zlib1g-dev libboost-dev
    # the partition engine's standard MBR boot code, booted in an emulator by its test
    nasm qemu-system-x86
    # running and checking the Windows program
    wine64 msitools wixl
    # oracles
    zip unzip libxml2-utils util-linux gdisk parted fdisk sleuthkit dosfstools mtools
    e2fsprogs ntfs-3g 7zip
    # setfattr: compressed files on an NTFS volume through its mount
    attr
    hfsprogs xorriso xfsprogs jfsutils reiserfsprogs reiser4progs ldmtool
    ntfs-3g-dev libfsntfs-utils
    # keys, certificates and ciphertext of the encrypted NTFS files read under Wine
    openssl
    partclone
    # the FAT resize benchmark's reference
    fatresize
    # registry hive files
    libhivex-bin libwin-hivex-perl chntpw
    # independent reader of PE version resources (kernel images of the OS detection)
    python3-pefile
    # the boot environment's ramdisk: gzip and cpio readers that check the appenders
    pigz cpio libarchive-tools
    # GRUB 2's own syntax check of the menus the launcher's entry is written into
    grub-common
    # libFuzzer targets of the archive and XML readers
    clang libclang-rt-14-dev
    # the linker of the sanitized native tree
    lld
)
stamp=/var/lib/wzt-setup.stamp
want=$(printf '%s\n' "${packages[@]}" | md5sum | cut -c1-12)
if [ "$(cat $stamp 2>/dev/null)" != "$want" ] || ! dpkg -s "${packages[@]}" >/dev/null 2>&1; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
    echo "$want" | $SUDO tee $stamp >/dev/null
fi

# grub-legacy's stage files for the GRUB tests: downloaded here, unpacked by the
# tests, never installed.
grub_cache="$HOME/.cache/wzt-cleanup/grub-legacy"
if ! ls "$grub_cache"/grub-legacy_*.deb >/dev/null 2>&1; then
    mkdir -p "$grub_cache"
    (cd "$grub_cache" && apt-get download grub-legacy >/dev/null)
fi

# Debian 12's kernel, busybox-static and attr for the JFS and ReiserFS tests' virtual
# machines (tests/resizer/scripts/jfs_vm.sh, reiserfs_vm.sh): downloaded here, unpacked by
# the tests, never installed.
jfs_vm_cache="$HOME/.cache/wzt-cleanup/jfs-vm"
if ! ls "$jfs_vm_cache"/linux-image-*.deb >/dev/null 2>&1; then
    mkdir -p "$jfs_vm_cache"
    kernel=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' | cut -d' ' -f1 | sort -V | tail -1)
    (cd "$jfs_vm_cache" && apt-get download "$kernel" busybox-static attr libattr1 >/dev/null)
fi

# The cross ICU, unless the caller builds it itself (--no-icu: test.sh
# builds the x86_64 one beside the native tree, which does not need it, and
# links its i686 tree without one).
if [ "${1:-}" != --no-icu ]; then
    "$here/build-icu-mingw.sh" x86_64 >/dev/null
    "$here/build-icu-mingw.sh" i686 >/dev/null
fi
echo "setup complete"
