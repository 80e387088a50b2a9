// The program's start-up objects, seen from a program built with the same
// start-up file: the invalid-parameter handler is in place before the
// Windows layer starts (the layer's start is wrapped at link time to look),
// and the external token accessor exists before the entry function runs,
// one token per thread.  Prints one line per finding; exit code 0 when all
// hold.
#include <windows.h>
#include <stdlib.h>

#include <cstdio>

#include "winsys/external_token.h"

// This tool chain's runtime installs an empty handler of its own before any
// constructor runs.  The start-up object exists for runtimes without one:
// the probe takes the runtime's handler away just before the constructors
// run (the runtime's call that runs them is wrapped at link time).
extern "C" void __real___main();
extern "C" void __wrap___main() {
    _set_invalid_parameter_handler(nullptr);
    __real___main();
}

// Filled while the start-up objects are built: constant-initialised, so the
// values written then survive.
static bool g_LayerStarted = false;
static bool g_HandlerBeforeLayer = false;
static bool g_AccessorBeforeLayer = false;

extern "C" void __real__ZN7Windows10StartLayerEv();
extern "C" void __wrap__ZN7Windows10StartLayerEv() {
    g_LayerStarted = true;
    g_HandlerBeforeLayer = _get_invalid_parameter_handler() != nullptr;
    g_AccessorBeforeLayer = Connectivity::ExternalTokenAccessorInstance() != nullptr;
    __real__ZN7Windows10StartLayerEv();
}

namespace {

class CountedToken : public Connectivity::ExternalToken {
public:
    void Release() override { --references; }
    ExternalToken* NewReference() override {
        ++references;
        return this;
    }
    long references = 1;
};

Connectivity::ExternalToken* g_SeenByOtherThread = reinterpret_cast<Connectivity::ExternalToken*>(1);

DWORD WINAPI OtherThread(void*) {
    g_SeenByOtherThread = Connectivity::ExternalTokenAccessorInstance()->GetToken();
    return 0;
}

bool Report(const char* finding, bool holds) {
    std::printf("%s: %s\n", finding, holds ? "yes" : "no");
    return holds;
}

}  // namespace

int wmain() {
    bool ok = Report("layer started at start-up", g_LayerStarted);
    ok &= Report("invalid-parameter handler before the layer", g_HandlerBeforeLayer);
    ok &= Report("token accessor after the layer", !g_AccessorBeforeLayer);
    Connectivity::ExternalTokenAccessor* accessor = Connectivity::ExternalTokenAccessorInstance();
    ok &= Report("token accessor at start-up", accessor != nullptr);
    if (!accessor) {
        std::fflush(stdout);
        return 1;
    }
    CountedToken token;
    accessor->SetToken(&token);
    Connectivity::ExternalToken* mine = accessor->GetToken();
    ok &= Report("this thread reads its token", mine == &token && token.references == 2);
    if (mine)
        mine->Release();
    HANDLE thread = CreateThread(nullptr, 0, OtherThread, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    ok &= Report("another thread sees no token", g_SeenByOtherThread == nullptr);
    accessor->ClearToken();
    ok &= Report("clearing releases the token", token.references == 0);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
