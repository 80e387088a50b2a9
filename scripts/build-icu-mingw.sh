#!/usr/bin/env bash
# Builds ICU for the mingw-w64 cross tree from Debian's own source package and
# installs it into a cache outside the clone.  A finished cache is reused.
#
#   scripts/build-icu-mingw.sh [x86_64|i686]
#
# Cache root: $WZT_CACHE (default: $HOME/.cache/wzt-cleanup).  The result lives
# in $WZT_CACHE/icu-<version>-<arch>-<flags-hash>/ with include/ and lib/.
set -euo pipefail

arch=${1:-x86_64}
cache=${WZT_CACHE:-$HOME/.cache/wzt-cleanup}
jobs=${WZT_JOBS:-$(nproc)}
host=${arch}-w64-mingw32

# Everything that changes the produced libraries goes into the key.
flags="--disable-tests --disable-samples --disable-extras --disable-tools --enable-static --disable-shared --with-data-packaging=archive"
src_version=$(dpkg-query -W -f='${Version}' libicu-dev 2>/dev/null || true)
[ -n "$src_version" ] || { echo "libicu-dev is not installed (run scripts/setup.sh)" >&2; exit 1; }
key=$(printf '%s|%s|%s|%s' "$src_version" "$arch" "$flags" "$(${host}-g++-posix -dumpversion)" | md5sum | cut -c1-12)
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

# The source and the native build tree (ICU's tools and data) serve every
# cross build of the same ICU version; they are kept in the cache too.
native_key=$(printf '%s|native' "$src_version" | md5sum | cut -c1-12)
native="$cache/icu-native-$native_key"
if [ ! -f "$native/.complete" ]; then
    rm -rf "$native"
    mkdir -p "$native"
    cd "$native"
    # Debian's source package (needs a deb-src entry, added by setup.sh).
    apt-get source --download-only "icu=$src_version" >&2
    dpkg-source -x --no-check icu_*.dsc src >&2
    mkdir -p build && cd build
    CC=gcc CXX=g++ "$native/src/source/configure" --disable-tests --disable-samples --disable-extras \
        --with-data-packaging=archive >&2
    mkdir -p data/out/tmp
    make -j"$jobs" >&2 || make >&2
    touch "$native/.complete"
fi
srcdir="$native/src/source"

work="$cache/icu-work-$arch-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work"
cd "$work"
mkdir -p cross && cd cross
CC=${host}-gcc-posix CXX=${host}-g++-posix \
CFLAGS="-O2" CXXFLAGS="-O2 -std=gnu++17" \
"$srcdir/configure" --host="$host" --with-cross-build="$native/build" \
    $flags --prefix="$prefix" >&2
make -j"$jobs" >&2
make install >&2
cd ..

# The full data archive; the build filters it to what the program needs.
mkdir -p "$prefix/share"
cp "$native/build/data/out/icudt"*l.dat "$prefix/share/"
touch "$prefix/.complete"
cd "$cache" && rm -rf "$work"
echo "$prefix"
