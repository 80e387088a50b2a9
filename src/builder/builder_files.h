// Where the media builder keeps its files: the list of installed
// configuration documents and the builder's program path in its registry key
// (names from the branding strings), and the search for a file that a
// configuration names.
#pragma once

#include <memory>
#include <vector>

#include "processor/string.h"

class i_dir;
class i_file;

namespace Builder {

// Appends the installed configuration documents: the texts of the builder
// key's "builder_products" multi-string, then every value of its
// "Products" subkey.  True when that subkey exists.  Opens only existing
// keys.
bool ReadInstalledProductList(std::vector<Processor::String>& list);

// The text of the builder key's value named by the branding string `name`;
// false when it is missing or empty.  The builder key is created when it is
// missing.
bool ReadBuilderRegistryText(Processor::String& out, const char* name);

// Opens `name` from the resource archive, `directory`, the sub-folder the
// name gives, or the folder of the builder's program, in that order; raises
// 0x40011 "The specified file does not exist." when none has it.
std::unique_ptr<i_file> OpenBuilderFile(const char16_t* name, i_dir* directory);

}  // namespace Builder
