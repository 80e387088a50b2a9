// The framework log.
#include "processor/log.h"

#include <atomic>
#include <vector>

#include "common/log_text.h"
#include "processor/variant.h"

// The framework's FormatMessage, not the name windows.h turns into FormatMessageW
// (a batch of the Windows build may carry that macro from an earlier file).
#undef FormatMessage

namespace Processor {

namespace {
// Filters log calls by level, turns them into single texts and writes each as a console line. The
// entry points test the level before they build any text, then end in TextSink, which converts to
// ANSI, and WriteLine, which adds the code, converts to OEM and hands the line to the output hook
// or, without one, to the platform's output. The narrow and formatting variants convert their
// input and pass it to the wide ones. A static object registers the three hook functions, which
// bring the platform layer's log calls into the same path.
std::atomic<LogOutputHook> g_hook{nullptr};

// With the starting minimum of 2, level 1 is dropped and level 2 passes.
bool Enabled(int32_t level) { return level >= GetLogMinimumLevel(); }

void WriteLine(int32_t level, uint16_t category, uint16_t number, const char* ansiText) {
    std::string line = BuildLogLine(level, category, number, ansiText);
    LogAnsiToOem(line);
    // The hook is loaded once into a local, so a concurrent reset to null can't fall between the
    // test and the call.
    if (LogOutputHook hook = g_hook.load()) {
        hook(line.c_str());
    } else {
        // The "%s" keeps percent signs in the line from being read as format directives.
        Common::PrintfToCharHook("%s", line.c_str());
    }
}

void TextSink(int32_t level, uint16_t category, uint16_t number, const char16_t* text) {
    // Null and empty differ here: null writes a line with only the code, while a text that
    // converts to nothing writes no line.
    if (!text) {
        WriteLine(level, category, number, "");
        return;
    }
    std::string ansi = LogTextToAnsi(text);
    if (ansi.empty()) return;
    WriteLine(level, category, number, ansi.c_str());
}

Variant ParameterValue(const LogParameter& p) {
    switch (p.type) {
    case 0:
        return Variant(p.value.i32);
    case 1:
        return Variant(p.value.u32);
    case 2:
        return Variant(Variant::Date{p.value.dbl});
    case 3:
        return Variant(p.value.dbl);
    case 4:
        return Variant(p.value.wide);
    case 5:
        // Widened before the shift, because shifting a 32-bit value by 32 is undefined. Low 1 and
        // high 2 give 0x200000001.
        return Variant(int64_t(uint64_t(p.value.words.low) | (uint64_t(p.value.words.high) << 32)));
    case 6:
        return Variant(uint64_t(p.value.words.low) | (uint64_t(p.value.words.high) << 32));
    case 7:
        return Variant(p.value.narrow);
    case 8:
        return Variant(p.value.byte != 0);
    case 10: {
        AutoRef<Binary> block = Binary::Create(p.value.bytes.count);
        if (p.value.bytes.count && p.value.bytes.data)
            std::copy(static_cast<const uint8_t*>(p.value.bytes.data),
                      static_cast<const uint8_t*>(p.value.bytes.data) + p.value.bytes.count, block->Data());
        return Variant(std::move(block));
    }
    default:
        return Variant();
    }
}

}  // namespace

const char* LogLevelLetter(int32_t level) {
    switch (level) {
    case 1:
        return "D";
    case 2:
        return "I";
    case 3:
        return "W";
    case 4:
    case 5:
        return "E";
    default:
        return "?";
    }
}

std::string BuildLogLine(int32_t level, uint16_t category, uint16_t number, const char* ansiText) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string line = LogLevelLetter(level);
    // Category 4 and number 0x13 give 0x00040013, so a level 2 line starts with "I00040013:".
    uint32_t code = (uint32_t(category) << 16) | number;
    for (int shift = 28; shift >= 0; shift -= 4) line.push_back(kHex[(code >> shift) & 15]);
    line.push_back(':');
    bool inTag = false;
    // Drops what stands between "<" and ">", and a doubled "<<" stands for one "<": "a<b>c<<d"
    // becomes "ac<d". Line feeds are kept even inside a tag.
    for (const char* p = ansiText ? ansiText : ""; *p; ++p) {
        char c = *p;
        if (c == '\n') {
            line.push_back(c);
        } else if (c == '<') {
            if (inTag) {
                line.push_back('<');
                inTag = false;
            } else {
                inTag = true;
            }
        } else if (inTag) {
            if (c == '>') inTag = false;
        } else {
            line.push_back(c);
        }
    }
    line.push_back('\n');
    return line;
}

void SetLogOutputHook(LogOutputHook hook) { g_hook.store(hook); }

// ---- the platform layer's log calls ---------------------------------------------------

namespace {

void HookText(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text) {
    LogText(int32_t(level), uint16_t(code1), uint16_t(code2), text);
}

void HookError(uint32_t level, const Common::Error& error) { Log(int32_t(level), error); }

// The platform layer's object list: pointers to parameter records.
void HookRecord(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text,
                const void* const* objects, uint32_t count) {
    // LogRecord needs the records side by side, so they are copied out of the pointer list and
    // null entries are left out. The text pointers inside them still refer to the caller's memory.
    std::vector<LogParameter> parameters;
    for (uint32_t i = 0; objects && i < count; ++i)
        if (objects[i]) parameters.push_back(*static_cast<const LogParameter*>(objects[i]));
    LogRecord(int32_t(level), uint16_t(code1), uint16_t(code2), text, parameters.data(),
              uint32_t(parameters.size()));
}

struct HookInstaller {
    HookInstaller() { InstallLogHooks(); }
} g_hookInstaller;

}  // namespace

void InstallLogHooks() { Common::SetLogHooks(Common::LogHooks{HookError, HookText, HookRecord}); }

void LogText(int32_t level, uint16_t category, uint16_t number, const char16_t* text) {
    if (Enabled(level)) TextSink(level, category, number, text);
}

void LogRecord(int32_t level, uint16_t category, uint16_t number, const char16_t* text,
               const LogParameter* parameters, uint32_t count) {
    if (!Enabled(level)) return;
    String s(text);
    if (parameters && count) {
        // Parameters a and b with the values x and y extend the text by ; a="x", b="y".
        s += u"; ";
        for (uint32_t i = 0; i < count; ++i) {
            if (i) s += u", ";
            s += String(parameters[i].name);
            s += u"=\"";
            s += ParameterValue(parameters[i]).AsString();
            s += u"\"";
        }
    }
    TextSink(level, category, number, s.c_str());
}

void Log(int32_t level, const Common::Error& error) {
    if (!Enabled(level)) return;
    String text;
    FormatError(text, error);
    uint32_t code = error.GetCode();
    // Splits the code into the halves that BuildLogLine joins again: 0x00010073 becomes category 1
    // and number 0x73.
    TextSink(level, uint16_t(code >> 16), uint16_t(code & 0xFFFF), text.c_str());
}

void LogIfEnabled(int32_t level, const Common::Error& error) {
    if (Enabled(level)) Log(level, error);
}

void LogFormatted(int32_t level, uint16_t category, uint16_t number, const String& pattern,
                  const Variant* arguments, int32_t count) {
    if (!Enabled(level)) return;
    String text;
    // Without arguments the pattern is taken as it stands, so its braces and quotes are not
    // interpreted.
    if (count) {
        FormatMessage(text, pattern, arguments, count);
    } else {
        text = pattern;
    }
    LogText(level, category, number, text.c_str());
}

void LogTextA(int32_t level, uint16_t category, uint16_t number, const char* text) {
    // Null is passed on as null, because TextSink writes a line for null but none for an empty
    // text.
    if (!text) {
        LogText(level, category, number, nullptr);
        return;
    }
    String wide(text);
    LogText(level, category, number, wide.c_str());
}

void LogRecordA(int32_t level, uint16_t category, uint16_t number, const char* text,
                const LogParameter* parameters, uint32_t count) {
    String wide(text);
    LogRecord(level, category, number, text ? wide.c_str() : nullptr, parameters, count);
}

}  // namespace Processor
