// The folder argument of the commands that place a folder (70, 193): the
// address of the caller's file or folder object as a `file_object*` (the
// virtual base, so converted before it is passed), never an engine object.
// The object says where it lies through the inspection's location reading
// (`qzv::identify_file_location`); the engine places it from that record.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "engine/volume_location.h"

class file_object;

namespace DaApi {

class FolderArgument final : public Engine::InspectedVolume {
public:
    explicit FolderArgument(uint64_t argument);

    // The folder as the engine's functions take it; null for argument 0.
    Engine::InspectedVolume* Folder() { return object_ ? this : nullptr; }

    Common::Error Identify(Engine::VolumeIdentification& out) override;

private:
    file_object* object_;
};

}  // namespace DaApi
