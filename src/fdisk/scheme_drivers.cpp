// The registration table of the partition-scheme drivers.
#include "fdisk/driver.h"
#include "fdisk/gpt/gpt_driver.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/mbr/mbr_driver.h"

namespace Fdisk {

namespace {

template <class Driver>
std::unique_ptr<PSDriver> Make() {
    return std::make_unique<Driver>();
}

}  // namespace

const std::vector<SchemeDriverRegistration>& SchemeDriverRegistry() {
    // MBR first: the GPT driver reads the MBR layer for protective entries;
    // the dynamic-disk driver reads the GPT driver's layer and is the head.
    static const std::vector<SchemeDriverRegistration> registry = {
        {"MBR", &Make<PSMbrDriver>},
        {"GPT", &Make<PSGptDriver>},
        {"LDM", &Make<PSLdmDriver>},
    };
    return registry;
}

}  // namespace Fdisk
