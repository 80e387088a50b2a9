// Linked into every program of the sanitized native tree.
//
// Undefined behaviour is caught by trapping instructions in place (no
// run-time library, no per-check data): a check that fails raises SIGILL.
// AddressSanitizer then reports it as it reports a bad access, with the
// stack of the trapping instruction, and the program ends with an error.
extern "C" const char* __asan_default_options() {
    return "handle_sigill=1";
}
