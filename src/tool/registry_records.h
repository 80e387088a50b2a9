// Reading the registry for the cleanup steps: keys opened in the current
// view behind a shared holder, sub-keys and values, the product's Windows
// Installer records, deletions selected by name, and key ownership.
#pragma once

#include <windows.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "winsys/text_lists.h"

namespace Tool {

// An open key, closed with its last copy; empty when the open failed.
using RegistryKeyHolder = std::shared_ptr<HKEY__>;
using NameSet = std::set<WText>;

RegistryKeyHolder OpenRegistryKey(HKEY parent, const WText& name, LONG* error = nullptr);
RegistryKeyHolder OpenRegistryKey(const RegistryKeyHolder& parent, const WText& name, LONG* error = nullptr);

bool CountSubKeys(const RegistryKeyHolder& key, DWORD& count);
bool CountValues(const RegistryKeyHolder& key, DWORD& count);
bool EnumSubKeyName(const RegistryKeyHolder& key, DWORD index, WText& name);
bool EnumValue(const RegistryKeyHolder& key, DWORD index, WText* name, DWORD* type, std::vector<uint8_t>* data);
bool QueryValue(const RegistryKeyHolder& key, const WText& name, DWORD* type, std::vector<uint8_t>* data);

void DeleteKeyTrees(const RegistryKeyHolder& key, const NameSet& names);
void DeleteSubKeysWithValueName(const RegistryKeyHolder& key, const NameSet& markers);
void CollectValueNamesContaining(const RegistryKeyHolder& key, const NameSet& markers, NameSet& out);
void DeleteValuesContaining(const RegistryKeyHolder& key, const NameSet& markers);

// Record kinds of ReadProductRecords.
enum ProductRecordKind : unsigned {
    kRecordPackedCode = 0,
    kRecordInstallLocation = 1,
    kRecordLocalPackageName = 2,
    kRecordProductCode = 3,
};

// Adds the chosen record of every installer product whose publisher is
// "Corvane" (current view).
void ReadProductRecords(unsigned kind, NameSet& out);

// Makes the Administrators group owner of the key (object name "MACHINE\...")
// and grants it full access; prints why when it cannot.
bool TakeKeyOwnership(const WText& objectName);
// What TakeTreeOwnership does with a key that resists: an interactive run
// asks the user to change its ownership by hand and retries after a key
// press; a quiet run reports it and goes on.
enum class ResistingKey { kRetryAfterKeyPress, kReportAndGoOn };

// Takes ownership of every key below `key`, depth first; a key that resists
// is reported and handled as `onResisting` says.
void TakeTreeOwnership(const RegistryKeyHolder& key, const WText& objectName, ResistingKey onResisting);

}  // namespace Tool
