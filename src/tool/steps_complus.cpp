// Step 7 and the VSS provider's SelfReg records: the COM+ application
// "Corvane VSS Provider" and the provider's self-registering libraries.
#include <windows.h>
#include <ole2.h>
#include <comadmin.h>

#include <vector>

#include "common/error.h"
#include "tool/console.h"
#include "tool/steps.h"
#include "tool/steps_external.h"
#include "winsys/com_shortcuts.h"
#include "winsys/registry_helpers.h"
#include "winsys/wow64.h"

// Takes a VSS provider out of COM+ and out of the registry. UnregisterVssProviderStep removes the
// application from the COM+ catalog and then runs regsvr32 on the provider's libraries; catalog
// failures travel up to it as Common::Error and are printed there. RemoveVssProviderRegistration
// is a separate entry that deletes the SelfReg keys in each registry view, using identifiers it
// reads from the provider's class key.
#define WZT_SOURCE_ID 0x00C02105

namespace Tool {

namespace {

const wchar_t kApplicationName[] = L"Corvane VSS Provider";
const wchar_t* const kVssLibraries[] = {L"\\frzcorevss.dll", L"\\quelbrin.dll", L"\\quelbrinproxy.dll"};
const char16_t kProviderClassKey[] = u"SOFTWARE\\Microsoft\\COM3\\SelfReg\\CLSID\\{79079D5C-EF20-4952-B9FC-CFD443B38641}";
const char16_t kSelfRegRoot[] = u"SOFTWARE\\Microsoft\\COM3\\SelfReg";
const char16_t kProviderLibraryEntry[] = u"FrzVssProvider.DLL";

// A COM interface pointer released when it goes.
template <typename T>
struct Releasing {
    // The holder owns one reference. It is filled through the address of p and must not be copied,
    // as both copies would release the same reference.
    T* p = nullptr;
    ~Releasing() { if (p) p->Release(); }
};

// The REG_SZ value `value` of `key`; empty when missing or of another type.
WText StringValue(const RegistryKeyHolder& key, const WText& value) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (!key || !QueryValue(key, value, &type, &data) || type != REG_SZ)
        return WText();
    // The stored size is in bytes and usually counts the terminator: "AB" kept in 6 bytes gives 3
    // characters, of which the loop below drops the last.
    WText text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

// Deletes `name` below `parent`; a blank name would address the parent
// itself, so it is skipped.
void DeleteNamedTree(HKEY parent, const WText& name, uint32_t view) {
    if (IsBlank(name))
        return;
    DeleteRegistryTree(parent, WinText(name), view);
}

}  // namespace

void UnregisterVssProviderStep(const CleanupContext& context) {
    try {
        // An error thrown here goes straight to the handler, so the libraries below are then not
        // unregistered.
        RemoveVssProviderApplication();
        // Only the opening quote is placed here. Each library name brings its own leading
        // backslash and the loop adds the closing quote, so a folder with spaces still reaches
        // regsvr32 as one argument.
        const std::wstring prefix = L"\"" + context.brandCommonFilesFolder + L"\\FrzCore";
        for (const wchar_t* library : kVssLibraries)
            UnregisterComServer(context.systemFolder, prefix + library + L"\"");
    } catch (const Common::Error& error) {
        wout << L"Unable to unregister VSS application due - " << error.GetText() << endl;
    }
}

void RemoveVssProviderApplication() {
    // Declared before the interface holders because locals are destroyed in reverse order: the
    // pointers are released first, while this scope is still open.
    ComScope com;
    CLSID clsid;
    Releasing<ICOMAdminCatalog> catalog;
    if (FAILED(CLSIDFromProgID(L"COMAdmin.COMAdminCatalog", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(ICOMAdminCatalog),
                                reinterpret_cast<void**>(&catalog.p))) ||
        !catalog.p)
        throw Common::Error(WZT_SITE(1), Common::kErrorNotFound, "couldn't initialize COM+");

    const char kObtainText[] = "couldn\t obtain  COM+ application collection";
    Releasing<IDispatch> dispatch;
    Releasing<ICatalogCollection> applications;
    BSTR name = SysAllocString(L"Applications");
    const HRESULT got = catalog.p->GetCollection(name, &dispatch.p);
    // Freed before the result is examined, so the throw below cannot leak the string.
    SysFreeString(name);
    if (FAILED(got) || !dispatch.p ||
        FAILED(dispatch.p->QueryInterface(__uuidof(ICatalogCollection), reinterpret_cast<void**>(&applications.p))) ||
        !applications.p)
        throw Common::Error(WZT_SITE(2), Common::kErrorNotFound, kObtainText);

    // The collection is empty until Populate reads the catalog, so this must come before
    // get_Count. Comparing with S_OK makes other success codes throw as well.
    if (applications.p->Populate() != S_OK)
        throw Common::Error(WZT_SITE(3), Common::kErrorNotFound, "couldn't populate COM+ application collection");

    LONG count = 0;
    if (FAILED(applications.p->get_Count(&count)))
        throw Common::Error(WZT_SITE(4), Common::kErrorNotFound, kObtainText);
    for (LONG index = 0; index < count; ++index) {
        Releasing<IDispatch> item;
        if (FAILED(applications.p->get_Item(index, &item.p)) || !item.p)
            throw Common::Error(WZT_SITE(5), Common::kErrorNotFound, kObtainText);
        Releasing<ICatalogObject> object;
        if (FAILED(item.p->QueryInterface(__uuidof(ICatalogObject), reinterpret_cast<void**>(&object.p))) ||
            !object.p)
            continue;
        VARIANT value;
        VariantInit(&value);
        if (FAILED(object.p->get_Name(&value)))
            continue;
        // The type is tested before the string is touched, and the comparison is exact, including
        // case. The result is kept in match because VariantClear frees the string.
        const bool match = value.vt == VT_BSTR && value.bstrVal && wcscmp(value.bstrVal, kApplicationName) == 0;
        VariantClear(&value);
        if (!match)
            continue;
        // Remove changes only this in-memory collection; SaveChanges below writes the deletion to
        // the catalog. After it count no longer fits the collection, so the loop must not go on.
        if (applications.p->Remove(index) != S_OK)
            throw Common::Error(WZT_SITE(6), Common::kErrorNotFound,
                                "couldn't remove VSS from COM+ application collection");
        LONG changes = 0;
        if (applications.p->SaveChanges(&changes) != S_OK)
            throw Common::Error(WZT_SITE(7), Common::kErrorNotFound, "couldn't update COM+ application collection");
        break;   // only the first application of that name
    }
}

DWORD UnregisterComServer(const std::wstring& systemFolder, const std::wstring& quotedPath) {
    std::wstring folder = systemFolder;
    if (folder.empty()) {
        wchar_t buffer[MAX_PATH + 1] = {};
        if (GetSystemDirectoryW(buffer, MAX_PATH))
            folder = buffer;
    }
    if (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();
    return RunHiddenAndWait(L"\"" + folder + L"\\regsvr32.exe\" /u /s " + quotedPath);
}

DWORD RunHiddenAndWait(const std::wstring& commandLine) {
    // CreateProcessW may write into the command line it is given, so it gets a private, terminated
    // copy.
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return GetLastError();
    // 0 means only that the process was started and waited for; its exit code is not read, so a
    // failed regsvr32 run still gives 0. The wait has no limit, and a child that hangs holds up
    // the caller.
    DWORD result = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED)
        result = GetLastError();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

void RemoveVssProviderRegistration() {
    ForBothViews([](uint32_t view) {
        RegistryKeyHolder provider = OpenRegistryKey(HKEY_LOCAL_MACHINE, kProviderClassKey);
        // Leaves the lambda only, so the other view is still handled.
        if (!provider)
            return;
        const WText appId = StringValue(provider, u"AppID");
        // The empty name asks for the key's default value, which is where COM keeps these
        // identifiers.
        const WText progId = StringValue(OpenRegistryKey(provider, u"ProgID"), WText());
        const WText versionless = StringValue(OpenRegistryKey(provider, u"VersionIndependentProgID"), WText());
        const WText typeLib = StringValue(OpenRegistryKey(provider, u"TypeLib"), WText());
        // All identifiers are read by now, and the handle is closed before the same key is deleted
        // at the end.
        provider.reset();

        RegistryKeyHolder root = OpenRegistryKey(HKEY_LOCAL_MACHINE, kSelfRegRoot);
        if (root) {
            DeleteNamedTree(root.get(), progId, view);
            DeleteNamedTree(root.get(), versionless, view);
            if (RegistryKeyHolder typeLibs = OpenRegistryKey(root, u"TypeLib"))
                DeleteNamedTree(typeLibs.get(), typeLib, view);
            if (RegistryKeyHolder appIds = OpenRegistryKey(root, u"AppID")) {
                DeleteNamedTree(appIds.get(), appId, view);
                // COM lists a server under AppID twice, by its identifier and by its module name,
                // so both entries are deleted.
                DeleteNamedTree(appIds.get(), kProviderLibraryEntry, view);
            }
        }
        // Deleted last, since it is the source of the identifiers: if a run is cut short before
        // this point, the next one can still find them.
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, WinText(kProviderClassKey), view);
    });
}

}  // namespace Tool
