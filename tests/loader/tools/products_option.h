// The loader tool's "--products": the product's boot parameters produced by
// the media builder's configuration from the given configuration documents
// (as if the builder's registry listed them), through the producer the
// program registers.
#pragma once

#include <string>
#include <vector>

// Lists `documents` as the installed configuration documents and registers
// the producer with the package writer.
void ConnectBuilderProducts(const std::vector<std::string>& documents);
