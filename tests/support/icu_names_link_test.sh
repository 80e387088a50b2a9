#!/bin/bash
# The 32-bit tree's link check (cmake/icu-names-link.sh), with binutils' linker
# and with LLVM's: a link that misses only ICU's names passes; one that also
# misses a name of ours, or defines a name twice, fails and says why.
#   icu_names_link_test.sh <icu-names-link.sh>
set -u
launcher=$(realpath "$1")
cxx=i686-w64-mingw32-g++-posix
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in "$cxx" ld.lld; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        [ "${CI:-}" = true ] && fail "$tool missing"
        echo "SKIP: $tool missing"; exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > icu.cpp <<'EOF'
extern "C" int u_strlen_72(const char16_t*);
namespace icu_72 { struct UnicodeString { UnicodeString(); virtual ~UnicodeString(); }; }
int main() { icu_72::UnicodeString s; return u_strlen_72(u"ab"); }
EOF
cat > ours.cpp <<'EOF'
extern "C" int u_strlen_72(const char16_t*);
int ours();
int main() { return ours() + u_strlen_72(u"ab"); }
EOF
echo 'int twice = 1;' > twice.cpp
echo 'int twice = 2;' > again.cpp
for f in icu ours twice again; do "$cxx" -c "$f.cpp" -o "$f.o" || fail "compiling $f.cpp"; done
# LLVM's linker through a collect2 of its own, as the Windows trees link.
mkdir lld
printf '#!/bin/sh\nexec "%s" "$@"\n' "$(command -v ld.lld)" > lld/collect2
chmod +x lld/collect2

for linker in binutils llvm; do
    if [ $linker = llvm ]; then
        switch=-Xlink=-force:unresolved link=("$cxx" -B"$work/lld/" -fno-use-linker-plugin)
    else
        switch=--noinhibit-exec link=("$cxx")
    fi
    bash "$launcher" 72 "$switch" "${link[@]}" icu.o -o icu.exe > out.txt 2>&1 ||
        { cat out.txt; fail "$linker: a link that misses only ICU's names failed"; }
    bash "$launcher" 72 "$switch" "${link[@]}" ours.o -o ours.exe > out.txt 2>&1 &&
        fail "$linker: a link that misses a name of ours passed"
    grep -q 'misses more than the names of ICU 72' out.txt && grep -q 'ours()' out.txt ||
        { cat out.txt; fail "$linker: the failed link does not name what it misses"; }
    bash "$launcher" 72 "$switch" "${link[@]}" icu.o twice.o again.o -o twice.exe > out.txt 2>&1 &&
        fail "$linker: a link that defines a name twice passed"
    grep -q 'twice' out.txt || { cat out.txt; fail "$linker: the failed link does not name the name defined twice"; }
    # Another ICU version's names are not ICU's.
    bash "$launcher" 73 "$switch" "${link[@]}" icu.o -o icu.exe > out.txt 2>&1 &&
        fail "$linker: names of ICU 72 passed as ICU 73's"
done
echo "icu names link: ok"
