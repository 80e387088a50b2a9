// Drives the delay-load controller, the raw-disk library loader and the
// stand-ins from a test script: every argument is one step, every step prints
// what it saw, one "key value" line each.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/delay_load_error.h"
#include "common/error.h"
#include "common/message_catalog.h"
#include "delay_load/delay_load_controller.h"
#include "delay_load/raw_disk_loader.h"

// The probe calls one function of each of the maker's libraries, declared
// here as the libraries export them (the raw-disk library's status is a
// 32-bit code, 0 on success).
extern "C" {
bool __stdcall GetOperationalContext(void** context, uint32_t flags);
uint32_t __stdcall sbGetDrives(uint32_t* count);
int __stdcall probe_answer();
// The probe library has no such export although the import library names it, so the call ends in
// the delay-load failure path instead of returning a value.
int __stdcall probe_missing();
// Imported by ordinal. The library does not export that ordinal, so the resulting error carries a
// number where a missing name would carry text.
int __stdcall probe_ordinal();
}

namespace {

Common::MessageCatalog g_Catalog{Common::MessageCatalog::LoadAtStartup{}};

// The temporary folder of the last load, kept past the unloading that clears it.
std::string g_LastTemp;

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

// Widens byte by byte without a code page, so it suits ASCII arguments only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// GetModuleHandleA neither loads a module nor adds a reference, so asking for the path cannot
// itself cause the load that a step wants to observe.
std::string ModulePath(const char* name) {
    HMODULE module = GetModuleHandleA(name);
    if (!module) return "none";
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    return path;
}

// The "function" value of the error is text for a missing name and a number for a missing ordinal,
// so the error code decides which getter is used for printing.
void PrintError(const Common::Error& error) {
    const char16_t* path = error.GetTextW("path");
    const char* function = error.GetTextA("function");
    std::printf("error 0x%X path=%s", error.GetCode(), path ? Narrow(path).c_str() : "(null)");
    if (error.GetCode() == Common::kErrorDelayLoadFunction) std::printf(" function=%s", function ? function : "(null)");
    if (error.GetCode() == Common::kErrorDelayLoadOrdinal)
        std::printf(" ordinal=%llu", static_cast<unsigned long long>(error.GetNumber("function")));
    const Common::Error cause = error.GetCause();
    std::printf(" cause=0x%llX\n", static_cast<unsigned long long>(cause.GetNumber("code")));
}

// Both hooks must belong to the same owner. A mixed pair, or hooks that are not set, gives
// "other".
const char* HookOwner() {
    if (__pfnDliNotifyHook2 == Windows::LoaderNotifyHook && __pfnDliFailureHook2 == Windows::LoaderFailureHook)
        return "loader";
    if (__pfnDliNotifyHook2 == Windows::DelayLoadNotifyHook && __pfnDliFailureHook2 == Windows::DelayLoadFailureHook)
        return "controller";
    return "other";
}

template <class Fn>
void Guarded(Fn fn) {
    // Catches only Common::Error, the form in which a failed delay load reaches the caller here.
    // Any other exception leaves main and ends the probe.
    try {
        fn();
    } catch (const Common::Error& error) {
        PrintError(error);
    }
}

// A step is "verb", "verb:argument" or "verb:left=right". Only the first colon splits, so in
// "register:a.dll=C:\x\a.dll" the colon of the drive stays in the argument.
void Step(const std::string& step) {
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : step.substr(colon + 1);
    const size_t equals = argument.find('=');
    // Without an equals sign find gives npos, so left is the whole argument and right stays empty.
    const std::string left = argument.substr(0, equals);
    const std::string right = equals == std::string::npos ? "" : argument.substr(equals + 1);
    if (verb == "controller") {
        Windows::GetDelayLoadController();
        std::printf("hooks %s\n", HookOwner());
    } else if (verb == "settings") {
        // The list ends in a comma and names the library without its extension, while the lookup
        // below asks for the full file name.
        Windows::RegisterLibrariesFromSettings(u"trellan,");
        const std::u16string* path = Windows::GetDelayLoadController().FindPath(u"trellan.dll");
        std::printf("registered %s\n", path ? Narrow(*path).c_str() : "(none)");
    } else if (verb == "register") {
        bool isNew = false;
        Windows::GetDelayLoadController().Register(Wide(left), Wide(right), &isNew);
        // Prints the path the controller now holds, not the argument, so registering a name twice
        // shows which path stayed.
        std::printf("new %d path %s\n", isNew ? 1 : 0,
                    Narrow(*Windows::GetDelayLoadController().FindPath(Wide(left))).c_str());
    } else if (verb == "raw-disk") {
        Windows::RegisterRawDiskLibrary();
        std::printf("raw-disk %s\n", Narrow(*Windows::GetDelayLoadController().FindPath(u"frzcore.dll")).c_str());
    } else if (verb == "trellan") {
        Guarded([] {
            // Starts non-null by pointing at itself, so "null" in the output means that the call
            // wrote the null.
            void* context = &context;
            const bool answer = GetOperationalContext(&context, 1);
            std::printf("answer %d context %s module %s\n", answer ? 1 : 0, context ? "set" : "null",
                        ModulePath("trellan.dll").c_str());
        });
    } else if (verb == "probe") {
        Guarded([&] {
            // Any argument other than "missing" or "ordinal", including none, calls the function
            // that exists and returns 42.
            const int value = argument == "missing" ? probe_missing() : argument == "ordinal" ? probe_ordinal()
                                                                                                : probe_answer();
            std::printf("value %d\n", value);
        });
    } else if (verb == "load") {
        Guarded([&] {
            // Base 0 accepts decimal, 0x-prefixed and octal numbers. An empty argument gives 0.
            const DWORD result = Windows::LoadSnapshotLibrary(std::strtoul(argument.c_str(), nullptr, 0));
            std::printf("load %lu\n", result);
        });
        // Outside Guarded, so the module and the folder are printed even when the load threw.
        std::printf("module %s\n", ModulePath("frzcore.dll").c_str());
        std::printf("temp %s\n", Narrow(Windows::LoaderTempFolder()).c_str());
        // An empty folder does not overwrite the remembered one, so "copy-left" can still look for
        // the files after a later unload or a failed load.
        if (!Windows::LoaderTempFolder().empty()) g_LastTemp = Narrow(Windows::LoaderTempFolder());
    } else if (verb == "call") {
        Guarded([] {
            uint32_t count = 0;
            const uint32_t status = sbGetDrives(&count);
            std::printf("sbGetDrives 0x%X\n", status);
        });
        // Asked after the call, since the call itself may be what loads the library.
        std::printf("module %s\n", ModulePath("frzcore.dll").c_str());
    } else if (verb == "unload") {
        std::printf("unload %lu\n", Windows::UnloadSnapshotLibrary());
        std::printf("module %s\n", ModulePath("frzcore.dll").c_str());
    } else if (verb == "exists") {
        std::printf("exists %d\n", GetFileAttributesA(argument.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0);
    } else if (verb == "copy-left") {
        const std::string file = g_LastTemp + "frzcore.dll";
        // The remembered folder ends in a separator, which is cut off to query the folder itself.
        // The empty string is kept apart because size() - 1 would wrap.
        const std::string folder = g_LastTemp.empty() ? g_LastTemp : g_LastTemp.substr(0, g_LastTemp.size() - 1);
        std::printf("copy-left file %d folder %d\n", GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0,
                    GetFileAttributesA(folder.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0);
    } else if (verb == "hooks") {
        std::printf("hooks %s\n", HookOwner());
    } else if (verb == "copy") {
        // FALSE lets the copy replace an existing target.
        std::printf("copy %d\n", CopyFileA(left.c_str(), right.c_str(), FALSE) ? 1 : 0);
    } else if (verb == "spelling") {
        Windows::DelayLoadedLibrary library({Wide(argument)});
        std::printf("spelling %s\n", Narrow(library.Names()[0]).c_str());
    } else if (verb == "folder") {
        std::printf("folder %s\n", Narrow(Windows::ProductRawDiskFolder()).c_str());
    } else {
        std::printf("unknown step %s\n", step.c_str());
    }
    // Output to a pipe is buffered, so flushing after each step keeps the finished lines if a
    // later step crashes the process.
    std::fflush(stdout);
}

}  // namespace

// All steps run in one process and in order, so hooks, registrations, loaded modules and the
// remembered folder carry over. The exit code is 0 whatever the steps saw; results are in the
// output.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) Step(argv[i]);
    return 0;
}
