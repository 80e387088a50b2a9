// Break iterators: word and line boundaries through ICU, and the separators
// of a file path.
#pragma once

#include <cstdint>

#include <unicode/unistr.h>

#include "processor/object.h"
#include "processor/string.h"

namespace Processor {

class BreakIterator : public Iterator {
public:
    virtual void SetText(const String& text) = 0;
    virtual int32_t Position() = 0;
};

enum BreakIteratorKind : uint32_t {
    kLineBreaks = 0,   // ICU line boundaries, default locale
    kWordBreaks = 1,   // ICU word boundaries, default locale
    kPathBreaks = 2,   // "/" and "\" separators
};

// A new iterator owned by the caller; null for an unknown kind or when ICU
// cannot make its iterator.
BreakIterator* NewBreakIterator(uint32_t kind);

}  // namespace Processor
