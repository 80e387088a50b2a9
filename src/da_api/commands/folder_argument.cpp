/*
 * Turns a command's argument into a file object pointer and lets the inspection library say where
 * it lies.
 */
#include "da_api/commands/folder_argument.h"

#include "da_api/seams/inspection_seam.h"

namespace DaApi {

FolderArgument::FolderArgument(uint64_t argument) : object_(reinterpret_cast<file_object*>(uintptr_t(argument))) {}

Common::Error FolderArgument::Identify(Engine::VolumeIdentification& out) {
    return qzv::identify_file_location(object_, out);
}

}  // namespace DaApi
