// Bootable configurations: what every configuration of a product has
// (`ConfigurationImpl`), what the media builder shows of it
// (`DisplayableConfigurationImpl`), and the three kinds (DOS program, Linux
// kernel, network boot image) made of those and a package base.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "builder/icons.h"
#include "builder/interfaces.h"
#include "processor/collector.h"

namespace Builder {

// Catalog text of the ramdisk configuration errors.
constexpr uint32_t kMsgInvalidRamdisk = 1005;   // "Invalid configuration for RAMDISK."
// Error codes of the media builder.
constexpr uint32_t kErrorInvalidRamdisk = 0x180010;
constexpr uint32_t kErrorRamdiskSource = 0x180011;
constexpr uint32_t kErrorRamdiskAddon = 0x180012;
constexpr uint32_t kErrorInvalidRamdiskFiles = 1005;
// The configuration order and the product order when none is given.
constexpr uint32_t kDefaultOrder = 32767;

// Makes a configuration of the kind its element names; the product is the
// owner, `order` the product's order (the high half of the sort key).
AutoRef<Configuration> CreateDosConfiguration(Product* product, const xml_node& element, i_dir* directory,
                                              const String& name, uint16_t order);
AutoRef<Configuration> CreateLinuxConfiguration(Product* product, const xml_node& element, i_dir* directory,
                                                const String& name, uint16_t order);
AutoRef<Configuration> CreatePXEConfiguration(Product* product, const xml_node& element, i_dir* directory,
                                              const String& name, uint16_t order);
// The kind by the first of "dosexe", "kernel", "pxeboot" the element has;
// null for none of them.
AutoRef<Configuration> CreateConfigurationOfKind(Product* product, const xml_node& element, i_dir* directory,
                                                 const String& name, uint16_t order);

// Fills `entry` from a file element (text, "src", "base").
void ReadFileEntry(FileEntry& entry, const xml_node& element);

// The error "Invalid configuration for RAMDISK." with `code`.
Common::Error InvalidRamdiskError(uint32_t site, uint32_t code);

}  // namespace Builder
