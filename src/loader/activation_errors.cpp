/*
 * Builds and throws the ActivatorError for each way an activation can fail, from two site numbers,
 * a code and an English text. The cause is either taken out of the folder or container passed in,
 * or handed over by the caller, as for a failed copy or ramdisk append. Names and paths are turned
 * from UTF-16 into UTF-8 before they enter the text.
 */
#include "loader/activation_errors.h"

#include <cinttypes>
#include <cstdio>

#include "common/convert.h"
#include "loader/activator_errors.h"

namespace LoaderActivator {

namespace {

std::string Utf8(const std::u16string& text) {
    std::string out;
    Common::Utf16ToUtf8(out, text.c_str(), text.size());
    return out;
}

// The folder's pending error, taken from it (empty when it has none).
Common::Error FolderCause(i_dir* folder) { return folder ? folder->take_error() : Common::Error(); }

}  // namespace

// A folder without a path text gives an empty string, so the message still forms, only with a gap
// where the path would stand.
std::string FolderText(i_dir& folder) {
    const char16_t* path = folder.path_text();
    return path ? Utf8(path) : std::string();
}

void RaiseTargetLocation(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrTargetLocation, "Target location not defined");
}

void RaiseTargetFile(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrTargetFile, "Target file not defined");
}

void RaiseDecompress(uint32_t site1, uint32_t site2, i_dir& folder) {
    // The path is read in a statement of its own, before the pending error is taken. As arguments
    // of one call the two could run in either order.
    const std::string path = FolderText(folder);
    throw ActivatorError(site1, site2, kErrDecompress, "Unable to decompress " + path + " folder",
                         FolderCause(&folder));
}

void RaiseDecrypt(uint32_t site1, uint32_t site2, const std::u16string& name, i_dir& folder) {
    const std::string path = FolderText(folder);
    throw ActivatorError(site1, site2, kErrDecrypt, "Unable to decrypt " + Utf8(name) + " file in " + path + " folder",
                         FolderCause(&folder));
}

// The folder may be null, which happens when LoaderFileRecord::Open is called on a record that has
// no source at all. The text then names no path and the cause is empty.
void RaiseOpenSource(uint32_t site1, uint32_t site2, const std::u16string& name, i_dir* folder) {
    const std::string path = folder ? FolderText(*folder) : std::string();
    throw ActivatorError(site1, site2, kErrOpenSource, "Unable to open " + Utf8(name) + " file in " + path + " folder",
                         FolderCause(folder));
}

void RaiseInvalidSource(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrInvalidSource, "Invalid source file");
}

void RaiseExeDir(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrExeDir, "Exe dir not defined");
}

void RaisePartitionLimits(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrPartitionLimits, "Partition limits error");
}

void RaiseFileTooLarge(uint32_t site1, uint32_t site2, uint64_t size) {
    // The longest text is 10 characters, 20 digits and 13 characters, so 43 plus the terminator,
    // which fits in 64.
    char text[64];
    std::snprintf(text, sizeof text, "File size %" PRIu64 " is too large", size);
    throw ActivatorError(site1, site2, kErrFileTooLarge, text);
}

void RaiseRamdiskNotDefined(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrRamdiskNotDefined, "Ramdisk not defined");
}

void RaiseRamdiskAppend(uint32_t site1, uint32_t site2, const Common::Error& cause) {
    throw ActivatorError(site1, site2, kErrRamdiskAppend, "Unable to append to ramdisk", cause);
}

void RaisePendingOperations(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrPendingOperations, "Pending operations exists. Activation impossible.");
}

void RaiseModifyDirectory(uint32_t site1, uint32_t site2, i_dir& folder) {
    const std::string path = FolderText(folder);
    throw ActivatorError(site1, site2, kErrModifyDirectory, "Unable to modify the directory " + path,
                         FolderCause(&folder));
}

// The folder serves only for the path here. Its own pending error stays where it is, because the
// caller passes the cause.
void RaiseCopy(uint32_t site1, uint32_t site2, const std::u16string& container, i_dir& folder,
               const Common::Error& cause) {
    throw ActivatorError(site1, site2, kErrCopy, "Unable to copy " + Utf8(container) + " to " + FolderText(folder),
                         cause);
}

void RaiseFileSystemOverflow(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrFileSystemOverflow, "File system overflow");
}

// The cause comes from the container file itself, not from its folder.
void RaiseGetFileSector(uint32_t site1, uint32_t site2, file_object& container) {
    throw ActivatorError(site1, site2, kErrGetFileSector, "Get file sector error", container.take_error());
}

}  // namespace LoaderActivator
