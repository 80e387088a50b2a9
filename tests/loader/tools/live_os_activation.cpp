/*
 * Runs the live-OS options against the machine a package host supplies. The options are parsed
 * first, then the description is printed if asked for, and only a named loader image leads on to
 * an activation. The activator is given in-memory copies of the host's files, and what it stored
 * is listed at the end. The trace functions are separate and matter only once TraceLogWhenAsked()
 * has installed them as log hooks.
 */
#include "live_os_activation.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/convert.h"
#include "common/log_text.h"
#include "config/archive/memory_file.h"
#include "loader/activator.h"
#include "loader/live_os_file.h"
#include "loader/loader_store_writer.h"
#include "support/file_bytes.h"

namespace LoaderTest {

namespace {

// Copies the whole host file into memory. Null means the file did not open; an empty file gives an
// empty MemoryFile instead, so callers can tell the two apart.
std::shared_ptr<si_file> HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::vector<char> bytes = Testing::ReadRest<std::vector<char>>(in);
    std::shared_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    uint32_t done = 0;
    if (!bytes.empty()) file->write(bytes.data(), uint32_t(bytes.size()), &done);
    // Writing leaves the position at the end, so without this rewind a reader would start past the
    // last byte.
    file->seek_begin(0);
    return file;
}

// With LOADER_TRACE set the log's lines go to standard error.
void TraceText(uint32_t level, uint32_t, uint32_t, const char16_t* text) {
    std::fprintf(stderr, "log %u: %s\n", level, text ? Common::NarrowFromWide(text).c_str() : "");
}
// The record's parameter array is ignored, so the text is printed as it comes, with nothing filled
// in.
void TraceRecord(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text, const void* const*, uint32_t) {
    TraceText(level, code1, code2, text);
}
void TraceError(uint32_t level, const Common::Error& error) {
    std::fprintf(stderr, "log %u: error 0x%X\n", level, error.Code());
}

}  // namespace

void TraceLogWhenAsked() {
    // Only the variable's presence counts: LOADER_TRACE=0 turns the trace on as well.
    if (std::getenv("LOADER_TRACE")) Common::SetLogHooks({&TraceError, &TraceText, &TraceRecord});
}

int RunLiveOsActivation(LoaderActivator::EnginePackageHost& host, const std::vector<std::string>& options) {
    LoaderActivator::ActivationMachine* machine = host.LocalComputer();
    if (!machine) {
        std::printf("error: no local computer\n");
        return 1;
    }
    std::string image, ramdisk, kernel, name;
    uint32_t flags = 0x40003;
    bool print = false;
    for (size_t i = 0; i < options.size(); ++i) {
        // A value option in last place has no value and is ignored, just like an unknown one. That
        // lets a caller pass on its whole list, including options of its own such as --computer.
        const bool has_value = i + 1 < options.size();
        if (options[i] == "--print") print = true;
        else if (options[i] == "--activate" && has_value) image = options[++i];
        else if (options[i] == "--ramdisk" && has_value) ramdisk = options[++i];
        else if (options[i] == "--kernel" && has_value) kernel = options[++i];
        else if (options[i] == "--name" && has_value) name = options[++i];
        else if (options[i] == "--flags" && has_value) flags = uint32_t(std::strtoul(options[++i].c_str(), nullptr, 0));
    }
    if (print) {
        // A machine with no live-OS lookup counts as having no description. Either way the run
        // ends with 1 here, even if --activate was given too.
        std::unique_ptr<Common::MemoryFile> document =
            machine->LiveOs() ? LoaderActivator::GetLiveOsFile(*machine->LiveOs()) : nullptr;
        if (!document) {
            std::printf("no description\n");
            return 1;
        }
        std::fwrite(document->data(), 1, size_t(document->size()), stdout);
        std::fflush(stdout);
    }
    if (image.empty()) return 0;
    std::shared_ptr<LoaderActivator::Activator> activator;
    try {
        // Creation reports failure by throwing, hence the try; Proceed() below returns its error
        // instead.
        activator = LoaderActivator::CreateActivator(host.ProgramFolder());
    } catch (const Common::Error& error) {
        std::printf("error 0x%X\n", error.Code());
        return 1;
    }
    // Each named file is opened once as a trial before the activator gets any of them, so a bad
    // --kernel path stops the run before anything is set. Options left out are empty and skipped.
    for (const std::string* path : {&image, &ramdisk, &kernel}) {
        if (!path->empty() && !HostFile(*path)) {
            std::printf("error: %s does not open\n", path->c_str());
            return 1;
        }
    }
    activator->SetLoaderImageFile(HostFile(image));
    if (!ramdisk.empty()) activator->SetRamdiskFile(HostFile(ramdisk));
    if (!kernel.empty()) activator->SetKernelFile(HostFile(kernel), std::string());
    if (!name.empty()) activator->SetContainerName(Common::WideFromNarrow(name.c_str()));
    const Common::Error error = activator->Proceed(*machine, flags);
    if (error.Code() != 0) {
        std::printf("error 0x%X\n", error.Code());
        return 1;
    }
    for (auto it = activator->GetStoredFiles(); !it->AtEnd(); it->Next()) {
        auto dir = it->GetDirectory();
        // A missing directory or path prints as empty text, so the line still appears with its
        // file name.
        const char16_t* path = dir ? dir->path_text() : nullptr;
        std::printf("stored %s %s\n", path ? Common::NarrowFromWide(path).c_str() : "",
                    Common::NarrowFromWide(it->GetName().c_str()).c_str());
    }
    return 0;
}

}  // namespace LoaderTest
