#!/usr/bin/env bash
# Cross-builds ICU's libraries for mingw-w64 from Debian's own source package
# and installs them into a cache outside the clone.  A finished cache is reused.
#
#   scripts/build-icu-mingw.sh [x86_64|i686]
#
# Only what the program links is built: the stub data library and, of the
# common and i18n libraries, the objects scripts/icu-objects.txt lists (those
# the Windows programs link; WZT_ICU_OBJECTS=all builds every object, for
# scripts/icu-objects.sh).  ICU's build tools are not built either: the cross build
# takes Debian's own (icu-devtools, the same version as libicu-dev) from a
# small build root of links.  The data file is the prebuilt common data that
# the source package carries; the program's build cuts it with icupkg.
# The compiles go through scripts/icu-cxx.sh, which gives the sources
# scripts/icu-pch.txt lists the standard headers they read precompiled.
#
# Cache root: $WZT_CACHE (default: $HOME/.cache/wzt-cleanup).  The result lives
# in $WZT_CACHE/icu-<version>-<arch>-<flags-hash>/ with include/, lib/ and share/.
set -euo pipefail

arch=${1:-x86_64}
here=$(cd "$(dirname "$0")" && pwd)
cache=${WZT_CACHE:-$HOME/.cache/wzt-cleanup}
jobs=${WZT_JOBS:-$(nproc)}
host=${arch}-w64-mingw32

# Everything that changes the produced libraries goes into the key.
flags="--disable-tests --disable-samples --disable-extras --disable-tools --disable-icuio --disable-layoutex"
flags="$flags --enable-static --disable-shared --with-data-packaging=archive"
libs="stubdata common i18n"
# The services the program never calls are compiled out (their sources build
# to nothing); the installed uconfig.h says so too, so that the program's
# compiles see the same configuration as the libraries.
# Without optimization: the i686 libraries serve the 32-bit program's
# compile-and-link check only, and the x86_64 ones the tests under Wine,
# where the program calls them for the formats, the case folding and the
# conversion of names, nowhere near a hot path.  Built side by side with
# an empty cache, the x86_64 libraries took 8 % less processor time than at
# -O1.
opt=-O0
uconfig="UCONFIG_NO_COLLATION UCONFIG_NO_TRANSLITERATION UCONFIG_NO_REGULAR_EXPRESSIONS UCONFIG_NO_IDNA"
src_version=$(dpkg-query -W -f='${Version}' libicu-dev 2>/dev/null || true)
tools_version=$(dpkg-query -W -f='${Version}' icu-devtools 2>/dev/null || true)
[ -n "$src_version" ] || { echo "libicu-dev is not installed (run scripts/setup.sh)" >&2; exit 1; }
[ "$tools_version" = "$src_version" ] ||
    { echo "icu-devtools ($tools_version) does not match libicu-dev ($src_version)" >&2; exit 1; }
# The objects of each library, as its makefile names them ("x.o"); empty
# for the stub data library, which is built whole.
declare -A objects=()
if [ "${WZT_ICU_OBJECTS:-}" != all ]; then
    list=$here/icu-objects.txt
    for lib in common i18n; do
        objects[$lib]=$(sed -n "s|^$lib/\([^ ]*\)\$|\1.o|p" "$list" | tr '\n' ' ')
        [ -n "${objects[$lib]}" ] || { echo "$list names no object of $lib" >&2; exit 1; }
    done
fi
# The standard headers each source reads from a precompiled header
# (scripts/icu-cxx.sh); none while scripts/icu-pch.sh makes that list anew.
pch_list=$here/icu-pch.txt
if [ -n "${WZT_ICU_SCAN:-}" ] || [ ! -f "$pch_list" ]; then
    pch_list=
fi
key=$(printf '%s|%s|%s|%s|%s|%s|%s|%s|%s|%s' "$src_version" "$arch" "$flags" "$libs" "$uconfig" "$opt" "$(${host}-g++-posix -dumpversion)" \
        "${objects[common]:-all}" "${objects[i18n]:-all}" "$([ -n "$pch_list" ] && grep -v '^#' "$pch_list")" |
    md5sum | cut -c1-12)
prefix="$cache/icu-${src_version%%-*}-$arch-$key"

if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

# One build at a time: a second caller waits and then finds the result.
mkdir -p "$cache"
exec 9>"$cache/.icu-build.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

# Debian's source package (needs a deb-src entry, added by setup.sh), with
# Debian's patches applied; it serves both cross builds.
src_key=$(printf '%s|source' "$src_version" | md5sum | cut -c1-12)
src="$cache/icu-source-$src_key"
if [ ! -f "$src/.complete" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    (cd "$src" && apt-get source --download-only "icu=$src_version" >&2 &&
        dpkg-source -x --no-check icu_*.dsc tree >&2 && rm -f icu_*)
    touch "$src/.complete"
fi
srcdir="$src/tree/source"
version=$(sed -n 's/^#define U_ICU_VERSION "\(.*\)"/\1/p' "$srcdir/common/unicode/uvernum.h")
dat=$(ls "$srcdir"/data/in/icudt*l.dat)

work="$cache/icu-work-$arch-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work/tools/bin" "$work/tools/config" "$work/build/lib" "$work/build/bin"

# The build root of a native ICU, as ICU's cross build expects it: Debian's
# tools under bin/ and the two make fragments a native build would write.
for tool in $(dpkg -L icu-devtools | grep -E '/s?bin/[^/]+$'); do
    ln -s "$tool" "$work/tools/bin/"
done
cat >"$work/tools/config/icucross.mk" <<EOF
CROSS_ICU_VERSION=$version
TOOLEXEEXT=
TOOLBINDIR=\$(cross_buildroot)/bin
TOOLLIBDIR=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
INVOKE=
PKGDATA_INVOKE=
EOF
echo 'CURR_FULL_DIR=$(shell pwd)' >"$work/tools/config/icucross.inc"

cd "$work/build"
export WZT_ICU_CXX=${host}-g++-posix WZT_ICU_PCH=$pch_list WZT_ICU_PCH_DIR=$work/pch
CC=${host}-gcc-posix CXX=$here/icu-cxx.sh \
CPPFLAGS=$(for m in $uconfig; do printf -- '-D%s=1 ' "$m"; done) \
CFLAGS="$opt" CXXFLAGS="$opt -std=gnu++17" \
"$srcdir/configure" --host="$host" --with-cross-build="$work/tools" \
    $flags --prefix="$prefix" >&2
# DEPS= : the build runs once in a fresh folder, so the per-source
# dependency files ICU's makefiles would make first (a preprocessor pass over
# every source) are never read.
lib_make() {   # lib_make <library> [make arguments]: with its object list, if any
    local lib=$1
    shift
    if [ -n "${objects[$lib]:-}" ]; then
        make -C "$lib" DEPS= OBJECTS="${objects[$lib]}" "$@" >&2
    else
        make -C "$lib" DEPS= "$@" >&2
    fi
}
for lib in $libs; do
    lib_make "$lib" -j"$jobs"
done
for lib in $libs; do
    lib_make "$lib" install
done

# The full data archive; the build filters it to what the program needs.
header="$prefix/include/unicode/uconfig.h"
{
    sed -n '1,/^#define U_CONFIG_H_\|^#define __UCONFIG_H__/p' "$header"
    for m in $uconfig; do printf '#define %s 1\n' "$m"; done
    sed '1,/^#define U_CONFIG_H_\|^#define __UCONFIG_H__/d' "$header"
} > "$header.new"
grep -q "define ${uconfig%% *} 1" "$header.new" || { echo "cannot mark $header" >&2; exit 1; }
mv "$header.new" "$header"

mkdir -p "$prefix/share"
cp "$dat" "$prefix/share/"
touch "$prefix/.complete"
cd "$cache" && rm -rf "$work"
echo "$prefix"
