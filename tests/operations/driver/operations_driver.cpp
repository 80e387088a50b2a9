// The operation layer over image files, driven from the command line: the
// script tests record partition commands on an emulated computer made of
// images built by the Linux tools, and check the report, the operation's
// run and the state script against those tools.
//
//   operations_driver image mode [type] [reboot]
//
// Modes:
//   checksum            the MBR code checksum of the image's disk
//   report TYPE         records the deletion of the first partition of TYPE
//                       (hexadecimal) and prints the report of the pending
//                       operations
//   operate TYPE [reboot]
//                       records locking and deleting it, captures the batch,
//                       drops the pending commands, then prepares and runs
//                       an operation with the batch; "reboot" makes the
//                       computer ask for a restart after the commit
//   roundtrip TYPE      records locking and deleting it, writes the state
//                       script, reads it back on the unchanged images and
//                       compares ids, locks and pending commands
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_pending.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "engine/locks.h"
#include "fdisk/mbr/mbr_code_checksum.h"
#include "operations/da_script_engine.h"
#include "operations/operation_impl.h"
#include "operations/operation_report.h"
#include "operations/state_script.h"
#include "support/catalog_fixture.h"

using namespace DaApi;

namespace {

constexpr uint32_t kOpenFlags = 0x881 | kDaOpenNoLocalComputer;

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// One line per text: line feeds and tabs shown as \n and \t.
std::string OneLine(const std::u16string& text) {
    std::string out;
    for (char c : Utf8(text)) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out.push_back(c);
    }
    return out;
}

uint64_t IdOfType(uint8_t type) {
    const uint64_t readOnly = DaApiQuery(190);
    DaApiCommand64(190, 1);
    DaApiCommand64(74, 0);
    uint64_t found = 0;
    for (;;) {
        DaApiCommand64(22, 0);
        const uint64_t id = DaApiQuery(74);
        if (DaApiQuery(163) != 0) break;
        if (DaApiQuery(292) == 1 && DaApiQuery(100) == type) {
            found = id;
            break;
        }
    }
    DaApiCommand64(74, 0);
    DaApiCommand64(190, readOnly);
    return found;
}

Engine::Computer* EmulatedComputer() {
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        if (c->IsEmulated()) return c;
    return nullptr;
}

// Records what an operation that removes the partition records.
bool RecordDelete(uint8_t type, bool lock) {
    const uint64_t id = IdOfType(type);
    if (id == 0) return false;
    DaApiCommand64(190, 0);
    DaApiCommand64(74, id);
    if (lock) DaApiCommand64(164, 1);
    DaApiCommand64(16, 0);
    const bool ok = DaApiQuery(163) == 0;
    DaApiCommand64(190, 1);
    return ok;
}

// Ids, numbers, lock modes and the pending list, as text.
std::string EngineState() {
    std::string out;
    char line[160];
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c)) {
        std::snprintf(line, sizeof line, "computer %d\n", c->number);
        out += line;
    }
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        std::snprintf(line, sizeof line, "disk %d of %d\n", d->GetNumber(), d->GetComputer()->number);
        out += line;
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h)) {
            if (!h->IsPartition()) continue;
            std::snprintf(line, sizeof line, "partition %u type 0x%02X start %" PRIu64 " size %" PRIu64 " lock %u\n",
                          h->GetId(), h->GetType(), h->start, h->length, Engine::GetHolderLockMode(*h));
            out += line;
        }
    }
    for (DaRecordedCommand* node = DaApiFirstRecordedCommand(); node; node = node->next) {
        std::snprintf(line, sizeof line, "pending %d %" PRIu64 "\n", node->code, node->argument);
        out += line;
    }
    return out;
}

int Report(uint8_t type) {
    if (!RecordDelete(type, false)) return 3;
    Operations::BuildOperationReport(0, false);
    std::printf("count %u total %u\n", Operations::ReportOperationCount(), Operations::ReportTotalWeight());
    for (const Operations::OperationReportEntry& entry : Operations::OperationReportEntries()) {
        std::printf("entry code=%d amount=%" PRIu64 " weight=%u\n", entry.code, entry.amount, entry.weight);
        std::printf("title=%s\n", Utf8(entry.title).c_str());
        std::printf("detail=%s\n", OneLine(entry.detail).c_str());
        std::printf("text=%s\n", OneLine(entry.text).c_str());
        if (entry.text.find(u'\xF800') != std::u16string::npos) std::printf("quote character left in the text\n");
    }
    return 0;
}

int Operate(uint8_t type, bool reboot) {
    if (!RecordDelete(type, true)) return 3;
    Engine::Computer* computer = EmulatedComputer();
    if (!computer) return 3;
    Processor::AutoRef<Operations::OperationImpl> operation(
        new Operations::OperationImpl(Operations::CommandInterfaceScriptEngine()));
    operation->SetComputerId(uint32_t(computer->number), 0);
    const bool captured = operation->CaptureBatch();
    std::string script;
    (void)operation->GetScript(script);
    std::printf("captured %d pending after capture %" PRIu64 "\n", captured ? 1 : 0, DaApiQuery(279));
    std::printf("script\n%s", script.c_str());
    const bool prepared = operation->Prepare(Operations::OperationParent());
    std::printf("prepare %d pending %" PRIu64 "\n", prepared ? 1 : 0, DaApiQuery(279));
    if (reboot) EmulatedComputer()->stateBytes[0] = 1;
    const int32_t result = operation->Run(nullptr);
    std::printf("run %d\n", result);
    operation->Finish();
    return 0;
}

int RoundTrip(uint8_t type) {
    if (!RecordDelete(type, true)) return 3;
    // The writer describes the state before the recorded commands; compare
    // with the state they lead to, before and after the read.
    DaApiUndoRedo(false, true, 0);
    std::string before = EngineState();
    DaApiUndoRedo(true, true, 0);
    before += EngineState();
    std::string script;
    const int written = Operations::WriteDaCommandScript(script, 0, Operations::CommandInterfaceScriptEngine());
    std::printf("write %d\n%s", written, script.c_str());
    const std::string dropped = EngineState();
    Common::Error error;
    const int read = Operations::ReadDaStateScript(script.c_str(), script.size(),
                                                   Operations::CommandInterfaceScriptEngine(), error);
    DaApiUndoRedo(false, true, 0);
    std::string after = EngineState();
    DaApiUndoRedo(true, true, 0);
    after += EngineState();
    std::printf("read %d\n", read);
    std::printf("state before\n%sstate after\n%s", before.c_str(), after.c_str());
    std::printf(before == after ? "same state\n" : "state differs\n");
    std::printf(dropped != before ? "capture dropped the pending commands\n" : "capture kept the pending commands\n");
    std::string again;
    const int rewritten = Operations::WriteDaCommandScript(again, 0, Operations::CommandInterfaceScriptEngine());
    std::printf("rewrite %d\n", rewritten);
    std::printf(again == script ? "same script\n" : "script differs\n%s", again.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Testing::EnsureProductCatalog();
    auto source = std::make_unique<Engine::ImageEmulationSource>();
    // The state script finds an emulated computer again by this name.
    source->SetSourceComputerName("imaged machine");
    if (!source->AddImage(argv[1], false).IsEmpty()) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    DaApiInit(kOpenFlags, 0);
    DaApiRegisterResizers();
    DaApiCommand64(85, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
    if (DaApiQuery(163) != 0) return 2;
    const std::string mode = argv[2];
    const uint8_t type = argc > 3 ? uint8_t(std::strtoul(argv[3], nullptr, 16)) : 0;
    int status = 2;
    if (mode == "checksum") {
        Engine::Disk* disk = Engine::NextDisk(nullptr);
        std::printf("checksum %u\n", Fdisk::Mbr::MbrCodeChecksum(disk));
        status = disk ? 0 : 3;
    } else if (mode == "report") {
        status = Report(type);
    } else if (mode == "operate") {
        status = Operate(type, argc > 4 && std::strcmp(argv[4], "reboot") == 0);
    } else if (mode == "roundtrip") {
        status = RoundTrip(type);
    }
    DaApiClose();
    DaApiResetProcessState();
    return status;
}
