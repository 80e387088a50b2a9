// The product's registry settings section (Windows only).
#pragma once

#include <string>

namespace RegistrySection {

// Reads the text value `name` of the settings section into `out`; false,
// with `out` untouched, when the value is missing or not text.
bool QueryDefaultInstance(const std::u16string& name, std::u16string& out);

}  // namespace RegistrySection
