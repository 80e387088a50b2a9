// The network settings of the machine a medium is made on, as named values
// that configuration parameters take as defaults ("$" and a name): the
// agent's three ports and, for adapters 1 to 10, label, address, mask,
// automatic configuration, DNS, WINS, router and hardware address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/host.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace Builder {

// Catalog texts of the table.
enum NetworkMessage : uint32_t {
    kMsgAdapterNone = 1006,    // "NIC{0}: none"
    kMsgAdapterLabel = 1007,   // "NIC{0}: {1}"
    kMsgAdapterAbsent = 1008,  // "Absent"
};

constexpr uint32_t kMaxMediaAdapters = 10;

// An adapter with the name it is shown under.
struct DisplayedAdapter {
    NetworkAdapterSettings settings;
    std::u16string displayName;
};

// True when `b` is a virtual adapter (its name holds "VMware", "Virtuozzo",
// "MS VPN" or "CISCO VPN") and `a` is not.
bool PhysicalAdapterFirst(const DisplayedAdapter& a, const DisplayedAdapter& b);

// The value of `name` as a new text variant; an unknown name gives an empty
// text.  The first call builds the table from the current host; errors while
// building pass to the caller and the next call tries again.
Processor::Variant GetNetworkParameter(const Processor::String& name);

// Every name of the table with its text, in the table's order (builds it).
std::vector<std::pair<std::u16string, std::u16string>> ListNetworkParameters();

// Forgets the table (tests, and a host change).
void ResetNetworkParameters();

}  // namespace Builder
