// A small program that reports what it finds in its own resource archive:
//   probe string <name>     the branding string, or "(null)"
//   probe catalog           message 201 of the catalog, or "(no catalog)"
//   probe extract <member>  the member copied into the temporary folder
//   probe icu               whether ICU runs on the data from the archive
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/message_catalog.h"
#include "common/text.h"
#include "config/archive/branding.h"
#include "config/resource_stream.h"

#if __has_include(<unicode/ucnv.h>)
#include <unicode/ucnv.h>
#include <unicode/udata.h>
#define PROBE_ICU 1
#endif

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string command = argv[1];
    if (command == "string" && argc == 3) {
        const char16_t* text = resource_string(argv[2]);
        std::printf("%s\n", text ? Common::Utf16ToUtf8(text).c_str() : "(null)");
        return 0;
    }
    if (command == "catalog") {
        static Common::MessageCatalog catalog;
        if (!Common::LoadMessageCatalog(Common::kMessageCatalogName, Common::g_MessageTable, Common::kMessageCount,
                                        catalog)) {
            std::printf("(no catalog)\n");
            return 0;
        }
        std::printf("%s\n", Common::Utf16ToUtf8(Common::MessageText(Common::kMsgBrandName)).c_str());
        return 0;
    }
    if (command == "extract" && argc == 3) {
        std::u16string target;
        std::u16string member = Common::Utf8ToUtf16(argv[2]);
        bool ok = extract_resource_to_temp(member, target);
        std::printf("%s %s\n", ok ? "ok" : "failed", Common::Utf16ToUtf8(target).c_str());
        return 0;
    }
#ifdef PROBE_ICU
    if (command == "icu") {
        static icu_data_memory memory;
        if (!icu_map_data_file(&memory, ".\\" U_ICUDATA_NAME ".dat", U_ICUDATA_NAME)) {
            std::printf("no icu data\n");
            return 0;
        }
        UErrorCode status = U_ZERO_ERROR;
        udata_setCommonData(memory.header, &status);
        UConverter* converter = ucnv_open("ibm-850", &status);
        std::printf("%s\n", U_SUCCESS(status) && converter ? "icu ok" : u_errorName(status));
        if (converter) ucnv_close(converter);
        return 0;
    }
#endif
    return 2;
}
