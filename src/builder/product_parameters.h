// The product's boot parameters for the recovery launcher's package writer:
// the parameters document of the first Linux configuration of the product
// the branding names, read from the installed configuration documents.
#pragma once

#include <string>

namespace Builder {

// The saved "parameters" document; false (logged) when a step finds
// nothing or fails.  `configurationName` names the script's configuration.
bool ProduceProductParameters(const std::u16string& configurationName, std::string& document);

// Registers the producer with the loader's package writer.
void RegisterProductParametersProducer();

}  // namespace Builder
