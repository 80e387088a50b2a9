// The saved-value stack.  A client saves the current value of any query and
// later re-issues the command of that number with it; the boot-record
// restore leaves the selection as it found it this way.
//
// Text values (labels, merge folders) point into storage that the query's
// owner keeps, so the stack keeps a copy of its own, and a re-issued command
// gets a further copy that it takes over (a command running with recording
// off frees its text argument).  Each copy is freed exactly once.
#include "da_api/state/da_saved_values.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/layout.h"
#include "da_api/da_api.h"
#include "da_api/state/da_state.h"

namespace DaApi {

namespace {

struct SavedValue {
    int32_t code = 0;
    uint64_t value = 0;
    char16_t* ownedText = nullptr;
};

std::vector<SavedValue>& Stack() {
    static std::vector<SavedValue> stack;  // newest last
    return stack;
}

void PopTop() {
    DaApiFreeText(Stack().back().ownedText);
    Stack().pop_back();
}

constexpr int32_t kSavedCodeLabel = 75;
constexpr int32_t kCodeMergeFolder = 125;
constexpr int32_t kCodeReadOnly = 190;

}  // namespace

uint8_t* DaApiAllocBlock(uint32_t size) {
    if (size < sizeof(uint32_t)) return nullptr;
    uint8_t* block = new (std::nothrow) uint8_t[size]();
    if (block) Common::Layout::MutableByteView(block, size).PutLe32(0, size);
    return block;
}

void DaApiFreeBlock(const void* block) { delete[] static_cast<const uint8_t*>(block); }

char16_t* DaApiCopyText(const char16_t* text) {
    if (!text) return nullptr;
    size_t length = 0;
    while (text[length] != 0) ++length;
    char16_t* copy = new (std::nothrow) char16_t[length + 1];
    if (!copy) return nullptr;
    std::memcpy(copy, text, (length + 1) * sizeof(char16_t));
    return copy;
}

void DaApiFreeText(const char16_t* text) { delete[] text; }

bool CodeCarriesText(int32_t code) { return code == kSavedCodeLabel || code == kCodeMergeFolder; }

void DaApiSaveValue(int32_t code) {
    SavedValue entry;
    entry.code = code;
    if (code != kStackMark) {
        entry.value = DaApiQuery(code);
        if (CodeCarriesText(code)) {
            entry.ownedText = DaApiCopyText(ArgumentText(entry.value));
            entry.value = TextArgument(entry.ownedText);
        }
    }
    Stack().push_back(entry);
}

bool DaApiRestoreValue(int32_t code) {
    if (code == kStackMark) {
        while (!Stack().empty()) {
            if (Stack().back().code == kStackMark) {
                PopTop();
                return true;
            }
            if (!DaApiRestoreValue(0)) return false;
        }
        return false;
    }
    if (Stack().empty()) return false;
    const SavedValue& top = Stack().back();
    const int32_t reissued = code == 0 ? top.code : code;
    if (reissued == kStackMark) {
        // Only the marker: nothing to re-issue.
        PopTop();
        return true;
    }
    // The command takes over a copy of its own; the entry keeps its text.
    uint64_t value = top.value;
    if (top.ownedText && CodeCarriesText(reissued)) value = TextArgument(DaApiCopyText(top.ownedText));
    if (!IsUnrecordedCode(reissued)) {
        const uint64_t recording = DaApiQuery(kCodeReadOnly);
        DaApiCommand64(kCodeReadOnly, 1);
        DaApiCommand64(reissued, value);
        const uint32_t word = Context().error;
        DaApiCommand64(kCodeReadOnly, recording);
        Context().error = word;  // the re-issued command's own word stays
    } else {
        DaApiCommand64(reissued, value);
    }
    PopTop();
    return true;
}

uint32_t SavedValueDepth() { return uint32_t(Stack().size()); }

int32_t TopSavedCode() { return Stack().empty() ? 0 : Stack().back().code; }

void ClearSavedValues() {
    while (!Stack().empty()) PopTop();
}

}  // namespace DaApi
