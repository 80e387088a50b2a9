#!/bin/bash
# Builds small Windows images with a version resource, as kernel images of
# the detection tests: i686 and x86_64, file versions 5.1 and 6.1.
#   make_kernels.sh OUT_DIR     -> OUT_DIR/ntoskrnl-<arch>-<major>.<minor>.exe
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
printf 'int main(void) { return 0; }\n' > kernel.c
for arch in i686 x86_64; do
    for version in 5.1 6.1; do
        major=${version%.*} minor=${version#*.}
        cat > version.rc <<RC
1 VERSIONINFO
FILEVERSION $major,$minor,2600,77
PRODUCTVERSION $major,$minor,2600,77
FILEOS 0x40004
FILETYPE 0x1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileDescription", "Test kernel image"
      VALUE "FileVersion", "$major.$minor"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
        "$arch-w64-mingw32-windres" version.rc -O coff -o "version-$arch.o"
        "$arch-w64-mingw32-gcc" -s -o "ntoskrnl-$arch-$version.exe" kernel.c "version-$arch.o"
    done
done
