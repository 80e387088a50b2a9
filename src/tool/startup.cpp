// Process-wide objects built before the entry function, in this order; each
// is destroyed at process exit in reverse order.
#include <windows.h>
#include <stdlib.h>

#include "builder/product_parameters.h"
#include "common/error.h"
#include "common/message_catalog.h"
#include "engine/computer.h"
#include "engine/windows/windows_computer.h"
#include "os_inspection/engine_view.h"
#include "tool/steps.h"
#include "winsys/external_token.h"
#include "winsys/registry_helpers.h"
#include "config/registry/win_reg_key.h"
#include "config/settings/operational_context.h"
#include "winsys/wow64.h"
#include "config/resource_stream.h"
#include "processor/collector.h"
#include "processor/log.h"
#include "processor/message_format.h"
#include "delay_load/delay_load_controller.h"
#include "windows/layer.h"

#if __has_include(<unicode/udata.h>)
#include <unicode/udata.h>
#define WZT_HAVE_ICU_DATA 1
#else
#define WZT_HAVE_ICU_DATA 0
#endif

// The operational-context library's export, delay-loaded: the first call
// loads the library, and a library that cannot be loaded raises the
// delay-load error at that call.
extern "C" bool __stdcall GetOperationalContext(void** context, uint32_t flags);

namespace {

void IgnoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}

// A runtime routine given an invalid argument returns its error value
// instead of ending the process.
struct InvalidParameterGuard {
    _invalid_parameter_handler installed = nullptr;
    InvalidParameterGuard() {
        if (_get_invalid_parameter_handler() == nullptr) {
            _set_invalid_parameter_handler(IgnoreInvalidParameter);
            installed = IgnoreInvalidParameter;
        }
    }
    ~InvalidParameterGuard() {
        if (installed && _get_invalid_parameter_handler() == installed)
            _set_invalid_parameter_handler(nullptr);
    }
};

// Built before every other object of the program (the highest priority a
// program may use), so nothing that runs at start-up ends the process on an
// invalid argument.
__attribute__((init_priority(101))) InvalidParameterGuard g_InvalidParameterGuard;

// The Windows adaptation layer comes next: everything after it may call
// Windows through it.
struct LayerStartup {
    LayerStartup() { Windows::StartLayer(); }
} g_LayerStartup;

const Common::Error g_EmptyError;

// Resources (the catalog first) are opened through the hook src/config
// installs: before anything below loads one.
struct ResourceOpenerStartup {
    ResourceOpenerStartup() { InstallResourceOpener(); }
} g_ResourceOpenerStartup;

// Ends the process at once when the catalog cannot be read.
Common::MessageCatalog g_MessageCatalog{Common::MessageCatalog::LoadAtStartup{}};

// The maker's libraries are loaded on first use; the operational-context
// library from the path the product's settings give, when they give one.
// This comes after the catalog: the settings key is a branding text, and the
// first resource the program opens decides whether loose resource files
// beside the program are looked for at all, which must be the catalog's call.
struct DelayLoadStartup {
    DelayLoadStartup() { Windows::RegisterLibrariesFromSettings(u"trellan,"); }
} g_DelayLoadStartup;

// The raw-disk library runs with the administrator's rights: it is loaded
// only from the product's own folder (named after the brand, hence after the
// catalog) or the system folder, never from wherever a search by name finds
// a file of that name, such as beside this program or in the current folder.
struct RawDiskLibraryStartup {
    RawDiskLibraryStartup() { Windows::RegisterRawDiskLibrary(); }
} g_RawDiskLibraryStartup;

// The engine reaches the operational context through the library registered
// above (a missing library counts as no context), and removes registry trees
// with the tool's own removal, which takes ownership of keys that refuse it.
uint8_t FetchOperationalContext(Core::OperationalContext** context, uint32_t flags) {
    void* fetched = nullptr;
    const bool answered = GetOperationalContext(&fetched, flags);
    *context = static_cast<Core::OperationalContext*>(fetched);
    return answered ? 1 : 0;
}
Core::GetOperationalContextFunction DelayLoadedOperationalContext() { return &FetchOperationalContext; }

struct EngineHooksStartup {
    EngineHooksStartup() {
        Core::SetOperationalContextLoader(&DelayLoadedOperationalContext);
        Fdisk::SetRegistryTreeDeleter(&Tool::DeleteRegistryTree);
        // The command interface's local computer is this machine's, over
        // the raw-disk library; its commits repair the boot configuration
        // through the OS inspection.
        Engine::SetLocalComputerFactory(&Engine::NewWindowsComputer);
        qzv::connect_os_inspection();
        // The recovery launcher's package writer takes the product's boot
        // parameters from the media builder's configuration.
        Builder::RegisterProductParametersProducer();
    }
} g_EngineHooksStartup;

#if WZT_HAVE_ICU_DATA
// ICU's common data comes from the resource archive.  The block stays for the
// life of the process: ICU keeps pointers into it until the very end.
struct IcuDataInit {
    IcuDataInit() {
        static icu_data_memory memory;
        if (icu_map_data_file(&memory, ".\\" U_ICUDATA_NAME ".dat", U_ICUDATA_NAME)) {
            UErrorCode status = U_ZERO_ERROR;
            udata_setCommonData(memory.header, &status);
        }
    }
} g_IcuDataInit;
#endif

// The object framework: its collector, log hooks and formats.
struct FrameworkStartup {
    FrameworkStartup() {
        Processor::GC::Start();
        Processor::InstallLogHooks();
        Processor::InstallFormats();
    }
} g_FrameworkStartup;

// The image names of the processes step; one row is a catalog text.
Tool::ProcessNameTable g_ProcessNameTable;

struct Wow64ViewInit {
    Wow64ViewInit() { Tool::InitWow64View(); }
} g_Wow64ViewInit;

// The per-thread token of external callers: its thread-local slot and the
// process-wide accessor, freed at exit.  Without a free slot the accessor
// is simply not there; nothing in the cleanup depends on it.
struct ExternalTokenStartup {
    ExternalTokenStartup() { started = Connectivity::StartExternalTokenAccessor(); }
    ~ExternalTokenStartup() {
        if (started)
            Connectivity::StopExternalTokenAccessor();
    }
    bool started = false;
} g_ExternalTokenStartup;

}  // namespace
