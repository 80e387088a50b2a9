// Without Windows the locale numbers follow fixed US-English conventions.
#include "processor/number_format.h"

namespace Processor {

LocaleSource& PlatformLocaleSource() {
    static EmulatedLocaleSource* source = new EmulatedLocaleSource;
    return *source;
}

}  // namespace Processor
