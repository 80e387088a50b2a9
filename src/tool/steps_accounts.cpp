// Step 10: the product's local groups and service users.
#include <windows.h>
#include <lm.h>

#include <string>

#include "tool/console.h"
#include "tool/steps.h"
#include "winsys/accounts.h"

namespace Tool {

// Deletes the local groups by their exact names, then walks the machine's accounts and deletes the
// users whose names contain a known fragment. Each deletion prints its own outcome and a failure
// does not stop the next one. An error from the enumerator ends the user pass silently.
const std::wstring g_LocalServerName;

namespace {

const wchar_t* const kGroups[] = {L"Corvane Centralized Admins", L"Corvane Remote Users", L"CorvaneBackupServerUsers"};
const wchar_t* const kUserFragments[] = {L"DVQ User", L"GZL User", L"Corvane Agent User", L"__corv_subst_user__"};

}  // namespace

void DeleteAccount(const wchar_t* name, bool user) {
    wout << L"Deleting " << (user ? L"user " : L"group ") << name << L"...";
    wout.Flush();
    // A null server name makes both calls act on the local machine.
    NET_API_STATUS status = user ? NetUserDel(nullptr, name) : NetLocalGroupDel(nullptr, name);
    if (status == NERR_Success)
        wout << L"Ok" << endl;
    else if (status == NERR_GroupNotFound)
        wout << L"Not Found" << endl;
    else
        wout << L"Failed(" << std::to_string(status).c_str() << L")" << endl;
}

void DeleteAccountsStep() {
    for (const wchar_t* group : kGroups) DeleteAccount(group, false);
    AccountEnumerator accounts(g_LocalServerName);
    if (!accounts.Restart().IsEmpty()) return;
    while (!accounts.AtEnd()) {
        std::wstring name = accounts.Current().Name();
        for (const wchar_t* fragment : kUserFragments) {
            if (name.find(fragment) != std::wstring::npos) {
                DeleteAccount(name.c_str(), true);
                // One match is enough: without the break, a name holding two fragments would be
                // deleted twice and the second attempt reported as failed.
                break;
            }
        }
        if (!accounts.Fetch().IsEmpty()) break;
    }
}

}  // namespace Tool
