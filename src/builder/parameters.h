// Parameters of a displayable configuration: typed values with defaults
// (a "$" default names a media network parameter), titles, icons, a form, a
// help id and a credentials check, grouped in named, ordered sections.
#pragma once

#include <cstdint>
#include <string>

#include "builder/interfaces.h"

namespace Builder {

AutoRef<ConfigurationParametersSection> CreateConfigurationParametersSection(const std::string& name,
                                                                             const String& title, uint32_t order);

// A parameter read from a "parameter" element; `section` is null for a
// nested parameter.  Raises the framework's enumeration error for a type
// name not in the "Type" table and its variant error for a default that
// does not convert.
AutoRef<ConfigurationParameters> CreateConfigurationParameters(const xml_node& element,
                                                               const AutoRef<ConfigurationParametersSection>& section);

}  // namespace Builder
