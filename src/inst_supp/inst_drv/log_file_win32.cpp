/*
 * Builds the text of the support log and puts it on disk. A caller takes the single LogFile from
 * Instance, may add prefixes, and finishes with EndLine; this must happen in that order and on one
 * thread, because the lock is held from the first call to the last. Format fills a string through
 * the small Append helpers, and Write is the one path from there to the file. If the file could
 * not be opened, the same calls still run and simply write nothing.
 */
#include "inst_supp/inst_drv/log_file.h"

#include <shlobj.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/message_catalog.h"

namespace InstSupp {

namespace {

const char kOpenBanner[] = "====================== LOG OPEN ======================\r\n";
const char kCloseBanner[] = "====================== LOG CLOSE =====================\r\n";

// Digits come out lowest first, so 507 is stored as 7, 0, 5 and then copied backwards. The do loop
// makes zero print as "0", and 24 characters hold the 20 digits of the largest value.
void AppendUnsigned(std::string& out, uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        out += digits[--n];
}

void AppendSigned(std::string& out, int64_t value) {
    if (value < 0) {
        out += '-';
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
        // counterpart does not fit in the signed type.
        AppendUnsigned(out, 0 - static_cast<uint64_t>(value));
    } else {
        AppendUnsigned(out, static_cast<uint64_t>(value));
    }
}

// Writes no leading zeros, so 26 gives "1a"; a 32-bit value needs at most eight digits.
void AppendHex(std::string& out, uint32_t value) {
    char digits[9];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    while (n)
        out += digits[--n];
}

// UTF-16 to the ANSI code page; nothing when the conversion fails.
void AppendWide(std::string& out, const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The size counts the terminator: 0 means failure and 1 an empty text, and neither adds
    // anything. For "abc" it is 4, and the resize below cuts the string back to 3.
    if (size <= 1)
        return;
    std::string converted(static_cast<size_t>(size), '\0');
    if (!WideCharToMultiByte(CP_ACP, 0, text, -1, &converted[0], size, nullptr, nullptr))
        return;
    converted.resize(static_cast<size_t>(size) - 1);
    out += converted;
}

// Writes the system's text for the code in quotes, then the code in hex. A code without a system
// text gives only the "[0x...]" part.
void AppendSystemMessage(std::string& out, uint32_t code) {
    char* message = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `message`, hence the
    // cast and the LocalFree below. IGNORE_INSERTS is needed because no arguments are supplied for
    // placeholders in the text.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&message), 0,
                       nullptr);
    if (length && message) {
        std::string text(message, length);
        // System messages usually end with a line break, which would split the log line.
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                                 text.back() == '\n'))
            text.pop_back();
        out += '\'';
        out += text;
        out += "' - ";
    }
    if (message)
        LocalFree(message);
    out += "[0x";
    AppendHex(out, code);
    out += ']';
}

}  // namespace

// Conversions: %c %d %u %x %s %S %ls %hd %hu %hs %I64d %I64u %e.  Any other
// character after "%" is dropped with it and takes no argument; a null text
// is written as 'null'.
void LogFile::Format(std::string& out, const char* format, va_list args) {
    if (!format)
        return;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char c = *++p;
        // A lone "%" at the end must stop here, or the loop's ++p would step past the terminator.
        if (!c)
            return;
        switch (c) {
        case 'c': out += static_cast<char>(va_arg(args, int)); break;
        case 'd': AppendSigned(out, va_arg(args, int32_t)); break;
        case 'u': AppendUnsigned(out, va_arg(args, uint32_t)); break;
        case 'x': AppendHex(out, va_arg(args, uint32_t)); break;
        case 'e': AppendSystemMessage(out, va_arg(args, uint32_t)); break;
        case 's': {
            const char* text = va_arg(args, const char*);
            out += text ? text : "'null'";
            break;
        }
        case 'S': {
            const wchar_t* text = va_arg(args, const wchar_t*);
            if (text) AppendWide(out, text); else out += "'null'";
            break;
        }
        case 'l':
            // Without a following "s" only "%l" is dropped: "%ld" prints "d" and leaves its
            // argument for the next conversion to pick up.
            if (p[1] == 's') {
                ++p;
                const wchar_t* text = va_arg(args, const wchar_t*);
                if (text) AppendWide(out, text); else out += "'null'";
            }
            break;
        case 'h':
            if (p[1] == 'd') {
                ++p;
                // Short arguments arrive widened to int, so they are read as int and cut back:
                // 65535 prints as -1 with %hd and as 65535 with %hu.
                AppendSigned(out, static_cast<int16_t>(va_arg(args, int)));
            } else if (p[1] == 'u') {
                ++p;
                AppendUnsigned(out, static_cast<uint16_t>(va_arg(args, int)));
            } else if (p[1] == 's') {
                ++p;
                const char* text = va_arg(args, const char*);
                out += text ? text : "'null'";
            }
            break;
        case 'I':
            // The tests run left to right, so a format that ends early is never read beyond its
            // terminator.
            if (p[1] == '6' && p[2] == '4' && (p[3] == 'd' || p[3] == 'u')) {
                p += 3;
                if (*p == 'd')
                    AppendSigned(out, va_arg(args, int64_t));
                else
                    AppendUnsigned(out, va_arg(args, uint64_t));
            }
            break;
        default:
            break;   // dropped with its "%", no argument taken
        }
    }
}

std::string LogFile::FormatText(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    Format(out, format, args);
    va_end(args);
    return out;
}

const std::wstring& GetLogFolder() {
    static const std::wstring folder = [] {
        wchar_t base[MAX_PATH + 1] = {};
        std::wstring path;
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base)))
            path = base;
        else if (GetTempPathW(MAX_PATH, base))
            path = base;
        else
            path = L"C:\\";
        // GetTempPathW ends its result with a backslash and SHGetFolderPathW normally does not.
        if (path.empty() || path.back() != L'\\')
            path += L'\\';
        const char16_t* maker = Common::MessageText(Common::kMsgBrandName);
        const char16_t* product = Common::MessageText(Common::kMsgProductFolder);
        path += maker ? reinterpret_cast<const wchar_t*>(maker) : L"Corvane";
        // CreateDirectoryW makes one level at a time, so the outer folder has to come first. It
        // also fails when the folder already exists, which is the normal case after the first run.
        CreateDirectoryW(path.c_str(), nullptr);   // a failure is ignored
        path += L'\\';
        path += product ? reinterpret_cast<const wchar_t*>(product) : L"Stowline";
        CreateDirectoryW(path.c_str(), nullptr);
        path += L'\\';
        return path;
    }();
    return folder;
}

std::wstring LogFileName(const std::wstring& moduleName, const SYSTEMTIME& t) {
    wchar_t timePart[64];
    swprintf(timePart, 64, L"%d-%d-%d_%d-%d-%d.log", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond);
    return moduleName.empty() ? std::wstring(timePart) : moduleName + L"_" + timePart;
}

// Open can run before the lock exists because neither it nor Write enters the lock.
LogFile::LogFile() { Open(); InitializeCriticalSection(&lock_); }

LogFile::~LogFile() {
    DeleteCriticalSection(&lock_);
    if (file_) {
        Write(kCloseBanner, sizeof kCloseBanner - 1);
        fclose(file_);
    }
}

LogFile& LogFile::Instance() {
    static LogFile log;
    // Each call must be paired with one EndLine on the same thread; until then other threads wait
    // here. The same thread can enter again without blocking, but its inner line then lands inside
    // the unfinished one.
    EnterCriticalSection(&log.lock_);
    return log;
}

void LogFile::Open() {
    // The module that holds this code: the program itself when the library
    // is linked into it.
    HMODULE module = nullptr;
    // FROM_ADDRESS makes the second argument an address inside the wanted module, not a name. The
    // reference count stays unchanged, so there is nothing to free.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&LogFile::Instance), &module))
        module = GetModuleHandleW(nullptr);
    std::wstring moduleName;
    wchar_t path[MAX_PATH + 1] = {};
    if (GetModuleFileNameW(module, path, MAX_PATH)) {
        const wchar_t* slash = wcsrchr(path, L'\\');
        moduleName = slash ? slash + 1 : path;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::wstring fullPath = GetLogFolder() + LogFileName(moduleName, now);
    // Binary mode keeps the "\r\n" written by EndLine from being expanded again.
    file_ = _wfopen(fullPath.c_str(), L"w+bcS");
    if (!file_)
        return;
    // Without buffering, each Write is handed to the system at once, so earlier lines survive a
    // crash of the process.
    setvbuf(file_, nullptr, _IONBF, 0);
    Write(kOpenBanner, sizeof kOpenBanner - 1);
}

void LogFile::Write(const void* bytes, size_t count) {
    if (file_ && count)
        fwrite(bytes, 1, count, file_);
}

void LogFile::Indent() { Write(" ", 1); }

void LogFile::SourcePrefix(const char* source, int line) {
    const std::string text = FormatText("%hs(%d) : ", source, line);
    Write(text.data(), text.size());
}

void LogFile::TimePrefix() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string text = FormatText("[%d:%d:%d] ", now.wHour, now.wMinute, now.wSecond);
    Write(text.data(), text.size());
}

void LogFile::EndLine(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    Format(text, format, args);
    va_end(args);
    // Added even when the format is null, so the line is still ended and the lock is still left.
    text += "\r\n";
    Write(text.data(), text.size());
    LeaveCriticalSection(&lock_);
}

}  // namespace InstSupp
