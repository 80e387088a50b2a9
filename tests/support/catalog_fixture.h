// Loads catalog files for tests through the resource-open hook.
#pragma once

#include <string>
#include <vector>

#include "common/message_catalog.h"

namespace Testing {

// The bytes of the catalog built from the repository's table.
const std::vector<unsigned char>& ProductCatalogBytes();

// Loads `bytes` as the process's catalog; returns the loader's answer.
bool LoadCatalogBytes(const std::vector<unsigned char>& bytes, Common::MessageCatalog& owner);

// Loads the product's catalog once for the whole test program.
void EnsureProductCatalog();

}  // namespace Testing
