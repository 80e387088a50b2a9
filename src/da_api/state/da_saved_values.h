// The saved-value stack (commands 88 and 87, query 334) and the texts and
// blocks that travel through command arguments.
#pragma once

#include <cstdint>

namespace DaApi {

// Command arguments that are texts are addresses of heap texts made by
// these two; a command that takes a text over frees it with the second.
char16_t* DaApiCopyText(const char16_t* text);
void DaApiFreeText(const char16_t* text);
inline uint64_t TextArgument(const char16_t* text) { return uint64_t(reinterpret_cast<uintptr_t>(text)); }
inline char16_t* ArgumentText(uint64_t argument) { return reinterpret_cast<char16_t*>(uintptr_t(argument)); }

// A zeroed block of `size` bytes whose first word holds the size; null when
// it cannot be allocated or is smaller than the size word.
uint8_t* DaApiAllocBlock(uint32_t size);
void DaApiFreeBlock(const void* block);

// The marker code of the stack.
constexpr int32_t kStackMark = 187;

// Codes whose saved value is a text (labels, merge folders).
bool CodeCarriesText(int32_t code);
// Codes from 141 to 193: never recorded.
inline bool IsUnrecordedCode(int32_t code) { return code >= 141 && code <= 193; }

// Command 88: push the code with the current value of its query (0 for
// the marker).  A text value is copied: the stack owns its copy.
void DaApiSaveValue(int32_t code);
// Command 87: false when the stack was empty (error word 14).
bool DaApiRestoreValue(int32_t code);
uint32_t SavedValueDepth();
// The code of the newest entry; 0 when the stack is empty.
int32_t TopSavedCode();
// Empties the stack, freeing the texts it owns.
void ClearSavedValues();

}  // namespace DaApi
