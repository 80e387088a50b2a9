// Break iterators over ICU's boundary analysis and over path separators.
#include "processor/break_iterator.h"

#include <memory>
#include <new>

#include <unicode/brkiter.h>
#include <unicode/locid.h>

namespace Processor {
namespace {

// Wraps an ICU iterator that it owns. Prev and Next store the boundary ICU returns in position_;
// once that is DONE the object stays invalid until SetText puts it back to 0.
class ICUBreakIterator final : public BreakIterator {
public:
    explicit ICUBreakIterator(icu::BreakIterator* iterator) : iterator_(iterator) {}

    bool Prev() override {
        if (!IsValid()) return false;
        position_ = iterator_->previous();
        return true;
    }
    bool Next() override {
        if (!IsValid()) return false;
        position_ = iterator_->next();
        // The step that reaches DONE still returns true; the end shows in IsValid, or in the next
        // call returning false.
        return true;
    }
    bool IsValid() override { return iterator_ && position_ != icu::BreakIterator::DONE; }
    void SetText(const String& text) override {
        if (!iterator_) return;
        // ICU refers to the text it is given without copying it: the
        // iterator keeps its own copy so that a caller's temporary may go.
        text_ = text;
        iterator_->setText(text_);
        position_ = 0;
    }
    int32_t Position() override { return position_; }

private:
    std::unique_ptr<icu::BreakIterator> iterator_;
    icu::UnicodeString text_;
    int32_t position_ = 0;
};

// Stops at separators and at the end of the text. For "a/bc" Next gives 1, then 4, then returns
// false and leaves 5, which IsValid rejects. It moves forward only.
class PathBreakIterator final : public BreakIterator {
public:
    bool Prev() override { return false; }
    bool Next() override {
        int32_t length = text_.length();
        if (position_ >= length) {
            // Past the end: the iterator is no longer valid.
            if (position_ == length) ++position_;
            return false;
        }
        // Moves at least one character, so that a call starting on a separator leaves it.
        do {
            ++position_;
        } while (position_ < length && text_.charAt(position_) != u'/' &&
                 text_.charAt(position_) != u'\\');
        return true;
    }
    bool IsValid() override { return text_.length() != 0 && position_ <= text_.length(); }
    void SetText(const String& text) override {
        text_ = text;
        position_ = 0;
    }
    int32_t Position() override { return position_; }

private:
    icu::UnicodeString text_;
    int32_t position_ = 0;
};

}  // namespace

BreakIterator* NewBreakIterator(uint32_t kind) {
    icu::BreakIterator* iterator = nullptr;
    UErrorCode status = U_ZERO_ERROR;
    switch (kind) {
    case kLineBreaks:
        iterator = icu::BreakIterator::createLineInstance(icu::Locale::getDefault(), status);
        break;
    case kWordBreaks:
        iterator = icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status);
        break;
    case kPathBreaks:
        return new (std::nothrow) PathBreakIterator();
    default:
        return nullptr;
    }
    // ICU may report failure and still have returned an object, so both are tested and the object
    // is deleted.
    if (U_FAILURE(status) || !iterator) {
        delete iterator;
        return nullptr;
    }
    BreakIterator* result = new (std::nothrow) ICUBreakIterator(iterator);
    // Without a wrapper nobody owns the ICU iterator yet, so it is deleted here.
    if (!result) delete iterator;
    return result;
}

}  // namespace Processor
