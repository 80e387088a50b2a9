/* A ramdisk add-on for native tests: writes "sub/x" into the folder it is
   given (UTF-16, ASCII characters only). */
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

int32_t AppendToRamdiskRegistry(const uint16_t* folder) {
    char path[4096];
    size_t n = 0;
    while (folder[n] && n < sizeof path - 16) {
        path[n] = (char)folder[n];
        ++n;
    }
    path[n] = 0;
    snprintf(path + n, sizeof path - n, "sub");
    mkdir(path, 0755);
    snprintf(path + n, sizeof path - n, "sub/x");
    FILE* out = fopen(path, "wb");
    if (!out) return 2;
    fputs("from the add-on\n", out);
    fclose(out);
    return 0;
}
