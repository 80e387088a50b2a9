// Does what the sanitized tree must catch, chosen by its argument: a signed
// overflow, a shift past the width, a read past a heap block, a leak.  Each
// must end the program with an error report naming this file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // The operands come from the command line, so nothing is folded away.
    const int big = argc > 2 ? std::atoi(argv[2]) : INT_MAX;
    if (std::strcmp(argv[1], "overflow") == 0) {
        volatile int sum = big + argc;
        std::printf("%d\n", sum);
    } else if (std::strcmp(argv[1], "shift") == 0) {
        volatile int shifted = 1 << (big % 1000 + 40);
        std::printf("%d\n", shifted);
    } else if (std::strcmp(argv[1], "heap") == 0) {
        char* block = static_cast<char*>(std::malloc(size_t(argc) * 8));
        volatile char past = block[argc * 8];
        std::printf("%d\n", past);
        std::free(block);
    } else if (std::strcmp(argv[1], "leak") == 0) {
        volatile char* block = static_cast<char*>(std::malloc(size_t(argc) * 100));
        block = nullptr;
        (void)block;
    } else if (std::strcmp(argv[1], "none") == 0) {
        return 0;
    }
    return 0;
}
