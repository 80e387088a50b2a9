// Outside Windows the date formats run on the emulated services: English
// names and UTC as the local zone.
#include "processor/date_format.h"

namespace Processor {

DateServices& PlatformDateServices() {
    static EmulatedDateServices services;
    return services;
}

}  // namespace Processor
