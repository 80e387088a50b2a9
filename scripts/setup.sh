#!/usr/bin/env bash
# Installs everything the build, the tests and the oracles need on a Debian 12
# machine, and builds the cross ICU into the cache (reused when present).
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
    reiserfsprogs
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

"$here/build-icu-mingw.sh" x86_64 >/dev/null
"$here/build-icu-mingw.sh" i686 >/dev/null
echo "setup complete"
