// The narrow layer of the 9x family: wide texts become narrow copies for the
// call, narrow results are widened into the caller's buffers, and records
// with embedded texts are copied field by field.
#include "windows/layer.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace Windows {

namespace {

// A narrow copy of a wide text for the length of one call.
class Narrow {
public:
    // text_ is null before NewAnsiFromWide runs, so a conversion that stores nothing leaves a null
    // pointer, which RegSetValueEx tests for and the destructor can delete without effect. The
    // array belongs to this object and is freed with delete[].
    explicit Narrow(const wchar_t* text) { NewAnsiFromWide(&text_, text); }
    ~Narrow() { delete[] text_; }
    // Copying is barred because two objects holding the same array would both delete it. The
    // records that contain a Narrow cannot be copied either, which also keeps their internal
    // pointers valid.
    Narrow(const Narrow&) = delete;
    Narrow& operator=(const Narrow&) = delete;
    // The pointer is good only while the object lives, so callers name the object as a local and
    // keep it in scope until the system call has returned.
    operator const char*() const { return text_; }
    // Serves parameters and record fields declared as writable LPSTR, such as the command line of
    // CreateProcessA, without a cast.
    char* get() { return text_; }

private:
    char* text_ = nullptr;
};

// A texts-or-resource-number argument: converted only when it is a pointer.
class NarrowOrAtom {
public:
    explicit NarrowOrAtom(const wchar_t* text) {
        // A resource number or class atom travels in the low 16 bits of the pointer, so 0x0065 is
        // passed on as the number 101, while 0x00401000 is read as a text. Null falls on the
        // number side too and stays null. Reading a number as a text would access an invalid
        // address.
        if (reinterpret_cast<ULONG_PTR>(text) > 0xFFFF) {
            NewAnsiFromWide(&copy_, text);
            value_ = copy_;
        } else {
            value_ = reinterpret_cast<const char*>(text);
        }
    }
    ~NarrowOrAtom() { delete[] copy_; }
    NarrowOrAtom(const NarrowOrAtom&) = delete;
    NarrowOrAtom& operator=(const NarrowOrAtom&) = delete;
    operator const char*() const { return value_; }

private:
    // Set only when a text was converted; it is kept apart from value_ so that the destructor
    // never tries to free a resource number.
    char* copy_ = nullptr;
    const char* value_ = nullptr;
};

// Widens a NUL-terminated narrow text into a buffer of `size` characters.
void Widen(wchar_t* destination, size_t size, const char* source, size_t source_size) {
    // A missing or empty destination is left alone; otherwise the index size - 1 below would wrap
    // round at size 0.
    if (!destination || size == 0) return;
    int n = AnsiToWide(destination, int(size), source, int(source_size));
    // A failed conversion leaves an empty text instead of whatever the buffer held. A count that
    // reaches the size means the text filled the buffer, so its last character gives way to the
    // NUL: with size 14 and a count of 14, index 13 is cleared.
    if (n <= 0) destination[0] = 0;
    else if (size_t(n) >= size) destination[size - 1] = 0;
}

// Narrows a wide text into a fixed narrow field.
void NarrowInto(char* destination, size_t size, const wchar_t* source, size_t source_size) {
    // The last byte is cleared after every successful conversion, whatever its length, so a field
    // of 64 bytes carries at most 63 bytes of text. On failure the field becomes an empty text.
    if (size == 0) return;
    int n = WideToAnsi(destination, int(size), source, int(source_size));
    if (n <= 0) destination[0] = 0;
    else destination[size - 1] = 0;
}

// Length, in units, of a list of texts that ends with an empty text,
// both closing NULs included.
template <typename C>
size_t ListLength(const C* list) {
    // For the list "a", "b" the units are a, NUL, b, NUL, NUL. The inner loop stops at 1 and the
    // step moves to 2, then it stops at 3 and moves to 4, where the empty text ends the outer
    // loop, and 5 is returned. An empty list gives 1. The list must be properly closed, since no
    // size bounds the scan.
    size_t at = 0;
    while (list[at] != 0) {
        while (list[at] != 0) ++at;
        ++at;
    }
    return at + 1;
}

// Converts a list of texts in two passes, first to measure and then to fill. A null list or a
// failed measurement gives an empty vector, so a caller that must tell null from empty has to test
// the wide pointer itself.
std::vector<char> NarrowList(const wchar_t* list) {
    std::vector<char> out;
    if (!list) return out;
    int units = int(ListLength(list));
    // The length is passed explicitly because -1 would stop the conversion at the first NUL and
    // lose the remaining texts. With an explicit length the NULs between the texts are converted
    // like other characters.
    int bytes = ::WideCharToMultiByte(CP_ACP, 0, list, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return out;
    out.resize(size_t(bytes));
    ::WideCharToMultiByte(CP_ACP, 0, list, units, out.data(), bytes, nullptr, nullptr);
    return out;
}

// Used before FindNextFileA, so that the narrow record starts with what the caller's record holds.
void FindDataToNarrow(const WIN32_FIND_DATAW& w, WIN32_FIND_DATAA& a) {
    a.dwFileAttributes = w.dwFileAttributes;
    a.ftCreationTime = w.ftCreationTime;
    a.ftLastAccessTime = w.ftLastAccessTime;
    a.ftLastWriteTime = w.ftLastWriteTime;
    a.nFileSizeHigh = w.nFileSizeHigh;
    a.nFileSizeLow = w.nFileSizeLow;
    a.dwReserved0 = w.dwReserved0;
    a.dwReserved1 = w.dwReserved1;
    NarrowInto(a.cFileName, MAX_PATH, w.cFileName, MAX_PATH);
    // 14 is the declared length of the short-name field in both record forms, closing NUL
    // included.
    NarrowInto(a.cAlternateFileName, 14, w.cAlternateFileName, 14);
}

void FindDataToWide(const WIN32_FIND_DATAA& a, WIN32_FIND_DATAW& w) {
    w.dwFileAttributes = a.dwFileAttributes;
    w.ftCreationTime = a.ftCreationTime;
    w.ftLastAccessTime = a.ftLastAccessTime;
    w.ftLastWriteTime = a.ftLastWriteTime;
    w.nFileSizeHigh = a.nFileSizeHigh;
    w.nFileSizeLow = a.nFileSizeLow;
    w.dwReserved0 = a.dwReserved0;
    w.dwReserved1 = a.dwReserved1;
    Widen(w.cFileName, MAX_PATH, a.cFileName, MAX_PATH);
    Widen(w.cAlternateFileName, 14, a.cAlternateFileName, 14);
}

void FontToNarrow(const LOGFONTW& w, LOGFONTA& a) {
    // The two font records have the same numeric fields in the same order, and differ only from
    // lfFaceName on. Everything before that field can therefore be copied as one block, and the
    // face name is the part that needs converting.
    std::memcpy(&a, &w, offsetof(LOGFONTA, lfFaceName));
    NarrowInto(a.lfFaceName, LF_FACESIZE, w.lfFaceName, LF_FACESIZE);
}

void FontToWide(const LOGFONTA& a, LOGFONTW& w) {
    std::memcpy(&w, &a, offsetof(LOGFONTW, lfFaceName));
    Widen(w.lfFaceName, LF_FACESIZE, a.lfFaceName, LF_FACESIZE);
}

// The numeric fields are copied; the four character fields are widened by
// value, not through the code page.
void MetricsToWide(const TEXTMETRICA& a, TEXTMETRICW& w) {
    w.tmHeight = a.tmHeight;
    w.tmAscent = a.tmAscent;
    w.tmDescent = a.tmDescent;
    w.tmInternalLeading = a.tmInternalLeading;
    w.tmExternalLeading = a.tmExternalLeading;
    w.tmAveCharWidth = a.tmAveCharWidth;
    w.tmMaxCharWidth = a.tmMaxCharWidth;
    w.tmWeight = a.tmWeight;
    w.tmOverhang = a.tmOverhang;
    w.tmDigitizedAspectX = a.tmDigitizedAspectX;
    w.tmDigitizedAspectY = a.tmDigitizedAspectY;
    // Example: under code page 1252 the byte 0x80 stands for the euro sign, but it arrives here as
    // character 0x0080, not as U+20AC. The numeric order of first and last character is kept this
    // way.
    w.tmFirstChar = WCHAR(uint8_t(a.tmFirstChar));
    w.tmLastChar = WCHAR(uint8_t(a.tmLastChar));
    w.tmDefaultChar = WCHAR(uint8_t(a.tmDefaultChar));
    w.tmBreakChar = WCHAR(uint8_t(a.tmBreakChar));
    w.tmItalic = a.tmItalic;
    w.tmUnderlined = a.tmUnderlined;
    w.tmStruckOut = a.tmStruckOut;
    w.tmPitchAndFamily = a.tmPitchAndFamily;
    w.tmCharSet = a.tmCharSet;
}

// Carries the caller's wide callback and its own parameter through the single LPARAM that the
// narrow enumeration offers. It lives on the stack of EnumFontFamiliesEx, which is long enough
// because the enumeration makes its callbacks before it returns.
struct FontEnumContext {
    FONTENUMPROCW proc;
    LPARAM param;
};

// Called by the system once per font found. It builds wide records on its own stack and hands them
// to the caller's procedure, so that procedure must copy what it wants to keep. Its result goes
// straight back, which lets a zero end the enumeration.
int CALLBACK FontEnumBridge(const LOGFONTA* font, const TEXTMETRICA* metrics, DWORD type,
                            LPARAM param) {
    auto* context = reinterpret_cast<FontEnumContext*>(param);
    ENUMLOGFONTEXW wide_font{};
    NEWTEXTMETRICEXW wide_metrics{};
    // EnumFontFamiliesEx passes the extended record through a LOGFONT pointer; the plain font is
    // its first member, so the full name, style and script can be reached by the cast.
    const auto* full = reinterpret_cast<const ENUMLOGFONTEXA*>(font);
    FontToWide(full->elfLogFont, wide_font.elfLogFont);
    Widen(wide_font.elfFullName, LF_FULLFACESIZE, reinterpret_cast<const char*>(full->elfFullName),
          LF_FULLFACESIZE);
    Widen(wide_font.elfStyle, LF_FACESIZE, reinterpret_cast<const char*>(full->elfStyle),
          LF_FACESIZE);
    Widen(wide_font.elfScript, LF_FACESIZE, reinterpret_cast<const char*>(full->elfScript),
          LF_FACESIZE);
    // The wide NEWTEXTMETRIC begins with the same fields as TEXTMETRIC, so the common conversion
    // can fill its front part through the cast.
    MetricsToWide(*metrics, *reinterpret_cast<TEXTMETRICW*>(&wide_metrics.ntmTm));
    // The system supplies the longer metric record for TrueType fonts only. For other fonts the
    // memory behind the plain metrics must not be read, and the additional wide fields stay zero.
    if (type & TRUETYPE_FONTTYPE) {
        const auto* ntm = reinterpret_cast<const NEWTEXTMETRICEXA*>(metrics);
        wide_metrics.ntmTm.ntmFlags = ntm->ntmTm.ntmFlags;
        wide_metrics.ntmTm.ntmSizeEM = ntm->ntmTm.ntmSizeEM;
        wide_metrics.ntmTm.ntmCellHeight = ntm->ntmTm.ntmCellHeight;
        wide_metrics.ntmTm.ntmAvgWidth = ntm->ntmTm.ntmAvgWidth;
        wide_metrics.ntmFontSig = ntm->ntmFontSig;
    }
    return context->proc(reinterpret_cast<const LOGFONTW*>(&wide_font),
                         reinterpret_cast<const TEXTMETRICW*>(&wide_metrics), type,
                         context->param);
}

// Converts a narrow result of `count` bytes into the caller's wide buffer of
// `size` characters; gives the characters written (the widening's count).
int WidenResult(const char* narrow, int count, LPWSTR buffer, int size) {
    // A size of 0 must not reach MultiByteToWideChar, which would take it as a request for the
    // needed length and return a positive count with nothing written. Returning 0 lets callers
    // treat it as no text.
    if (count <= 0 || !buffer || size <= 0) return 0;
    // Nothing is appended: the result ends with a NUL only if `count` includes one, and then the
    // returned count includes it too. That is why callers pass length + 1 and later subtract 1. A
    // buffer that is too small gives 0, not a shortened count.
    return ::MultiByteToWideChar(CP_ACP, 0, narrow, count, buffer, size);
}

// The owning narrow copies of the texts of an open-file dialog record.
struct NarrowOpenFileName {
    OPENFILENAMEA record{};
    std::vector<char> filter;
    std::vector<char> custom_filter;
    std::vector<char> file;
    std::vector<char> file_title;
    Narrow initial_dir;
    Narrow title;
    Narrow default_ext;
    NarrowOrAtom template_name;

    explicit NarrowOpenFileName(const OPENFILENAMEW& w)
        : initial_dir(w.lpstrInitialDir), title(w.lpstrTitle), default_ext(w.lpstrDefExt),
          template_name(w.lpTemplateName) {
        record.lStructSize = sizeof(OPENFILENAMEA);
        record.hwndOwner = w.hwndOwner;
        record.hInstance = w.hInstance;
        filter = NarrowList(w.lpstrFilter);
        // Null is decided from the wide pointer, because NarrowList answers a null list and a
        // failed conversion with the same empty vector.
        record.lpstrFilter = w.lpstrFilter ? filter.data() : nullptr;
        if (w.lpstrCustomFilter && w.nMaxCustFilter) {
            // Twice the character count leaves two bytes for each character, as a double-byte code
            // page may need. The narrow record is told this larger size, so 100 wide characters
            // become a field of 200 bytes.
            custom_filter.assign(size_t(w.nMaxCustFilter) * 2, 0);
            NarrowInto(custom_filter.data(), custom_filter.size(), w.lpstrCustomFilter,
                       w.nMaxCustFilter);
            record.lpstrCustomFilter = custom_filter.data();
            record.nMaxCustFilter = DWORD(custom_filter.size());
        }
        record.nFilterIndex = w.nFilterIndex;
        if (w.lpstrFile && w.nMaxFile) {
            // The same doubling as for the custom filter: 260 characters give 520 bytes. Filling
            // with zeros matters beyond the initial text, because CopyBack looks for the empty
            // text that closes the list.
            file.assign(size_t(w.nMaxFile) * 2, 0);
            NarrowInto(file.data(), file.size(), w.lpstrFile, w.nMaxFile);
            record.lpstrFile = file.data();
            record.nMaxFile = DWORD(file.size());
        }
        if (w.lpstrFileTitle && w.nMaxFileTitle) {
            // The title is a result only, so the buffer starts empty and the caller's previous
            // content is not converted.
            file_title.assign(size_t(w.nMaxFileTitle) * 2, 0);
            record.lpstrFileTitle = file_title.data();
            record.nMaxFileTitle = DWORD(file_title.size());
        }
        record.lpstrInitialDir = initial_dir;
        record.lpstrTitle = title;
        record.Flags = w.Flags;
        record.lpstrDefExt = default_ext;
        // The hook and its data are handed on unchanged; only texts are converted in this record.
        record.lCustData = w.lCustData;
        record.lpfnHook = w.lpfnHook;
        record.lpTemplateName = template_name;
    }

    // Takes the same wide record the object was built from: its pointers and sizes decide here, by
    // the same tests as in the constructor, which buffers exist.
    void CopyBack(OPENFILENAMEW& w) const {
        w.Flags = record.Flags;
        w.nFilterIndex = record.nFilterIndex;
        if (w.lpstrCustomFilter && w.nMaxCustFilter)
            Widen(w.lpstrCustomFilter, w.nMaxCustFilter, custom_filter.data(), int(custom_filter.size()));
        if (w.lpstrFile && w.nMaxFile) {
            // A multiple selection is a list of texts; convert it whole.
            size_t units = std::min(ListLength(file.data()), file.size());
            // With the folder "C:\d" and the files "a" and "b", units is 5 + 2 + 2 + 1 = 10.
            // Passing that count carries the inner NULs across, where a conversion that ends at
            // the first NUL would give the folder alone.
            int n = ::MultiByteToWideChar(CP_ACP, 0, file.data(), int(units), w.lpstrFile,
                                          int(w.nMaxFile));
            if (n <= 0) w.lpstrFile[0] = 0;
            // Closes the buffer in every case, since a conversion that fills it exactly need not
            // end in a NUL. Index nMaxFile - 1 exists because the branch requires a non-zero size.
            w.lpstrFile[w.nMaxFile - 1] = 0;
            // Offsets count characters: recount them in the wide text.
            auto wide_offset = [&](WORD narrow) -> WORD {
                // Zero stays zero without a conversion, as does an offset beyond the converted
                // list, for which there is no text to count.
                if (narrow == 0 || narrow > units) return narrow;
                // Measures the text before the offset. If a folder name holds one double-byte
                // character, a file name at byte 6 starts at wide character 5.
                return WORD(::MultiByteToWideChar(CP_ACP, 0, file.data(), narrow, nullptr, 0));
            };
            w.nFileOffset = wide_offset(record.nFileOffset);
            w.nFileExtension = wide_offset(record.nFileExtension);
        }
        if (w.lpstrFileTitle && w.nMaxFileTitle)
            Widen(w.lpstrFileTitle, w.nMaxFileTitle, file_title.data(), file_title.size());
    }
};

// The narrow copies of a start-up record.
struct NarrowStartupInfo {
    STARTUPINFOA record{};
    Narrow desktop;
    Narrow title;

    explicit NarrowStartupInfo(const STARTUPINFOW& w) : desktop(w.lpDesktop), title(w.lpTitle) {
        // The size of the narrow record, not the caller's cb, since the callee receives the narrow
        // form.
        record.cb = sizeof(STARTUPINFOA);
        record.lpDesktop = desktop.get();
        record.lpTitle = title.get();
        record.dwX = w.dwX;
        record.dwY = w.dwY;
        record.dwXSize = w.dwXSize;
        record.dwYSize = w.dwYSize;
        record.dwXCountChars = w.dwXCountChars;
        record.dwYCountChars = w.dwYCountChars;
        record.dwFillAttribute = w.dwFillAttribute;
        record.dwFlags = w.dwFlags;
        record.wShowWindow = w.wShowWindow;
        record.cbReserved2 = w.cbReserved2;
        record.lpReserved2 = w.lpReserved2;
        record.hStdInput = w.hStdInput;
        record.hStdOutput = w.hStdOutput;
        record.hStdError = w.hStdError;
    }
};

// Leaves cb, lpReserved, lpDesktop and lpTitle untouched. Both users rely on that: CreateProcess
// must keep the caller's own wide texts, and GetStartupInfo sets its texts separately. Handles and
// lpReserved2 are copied as plain values without any change of ownership.
void CopyStartupNumbers(const STARTUPINFOA& a, STARTUPINFOW& w) {
    w.dwX = a.dwX;
    w.dwY = a.dwY;
    w.dwXSize = a.dwXSize;
    w.dwYSize = a.dwYSize;
    w.dwXCountChars = a.dwXCountChars;
    w.dwYCountChars = a.dwYCountChars;
    w.dwFillAttribute = a.dwFillAttribute;
    w.dwFlags = a.dwFlags;
    w.wShowWindow = a.wShowWindow;
    w.cbReserved2 = a.cbReserved2;
    w.lpReserved2 = a.lpReserved2;
    w.hStdInput = a.hStdInput;
    w.hStdOutput = a.hStdOutput;
    w.hStdError = a.hStdError;
}

// Does not set dwSize, so the size the caller put into the wide record remains there for its next
// call.
void ProcessEntryToWide(const tagPROCESSENTRY32& a, PROCESSENTRY32W& w) {
    w.cntUsage = a.cntUsage;
    w.th32ProcessID = a.th32ProcessID;
    w.th32DefaultHeapID = a.th32DefaultHeapID;
    w.th32ModuleID = a.th32ModuleID;
    w.cntThreads = a.cntThreads;
    w.th32ParentProcessID = a.th32ParentProcessID;
    w.pcPriClassBase = a.pcPriClassBase;
    w.dwFlags = a.dwFlags;
    Widen(w.szExeFile, MAX_PATH, a.szExeFile, MAX_PATH);
}

}  // namespace

// Registers through the narrow call, which makes the window procedure one that receives its
// message texts in narrow form. The menu and class names may be numbers instead of texts, hence
// NarrowOrAtom, and both copies last until the registration has returned.
ATOM Layer9x::RegisterClassEx(const WNDCLASSEXW* wc) {
    NarrowOrAtom menu(wc->lpszMenuName);
    NarrowOrAtom name(wc->lpszClassName);
    // This record has no initializer, so each field needs its assignment below; a field left out
    // would hand a random value to the system.
    WNDCLASSEXA a;
    a.cbSize = sizeof a;
    a.style = wc->style;
    a.lpfnWndProc = wc->lpfnWndProc;
    a.cbClsExtra = wc->cbClsExtra;
    a.cbWndExtra = wc->cbWndExtra;
    a.hInstance = wc->hInstance;
    a.hIcon = wc->hIcon;
    a.hCursor = wc->hCursor;
    a.hbrBackground = wc->hbrBackground;
    a.lpszMenuName = menu;
    a.lpszClassName = name;
    a.hIconSm = wc->hIconSm;
    return ::RegisterClassExA(&a);
}
LRESULT Layer9x::DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return ::DefWindowProcA(hwnd, msg, wp, lp);
}
LONG Layer9x::GetWindowLong(HWND hwnd, int index) { return ::GetWindowLongA(hwnd, index); }
// Index and value pass unchanged. A window procedure installed through this narrow call is treated
// by the system as one that expects narrow texts.
LONG Layer9x::SetWindowLong(HWND hwnd, int index, LONG value) {
    return ::SetWindowLongA(hwnd, index, value);
}
// Message parameters are not converted here. A text that lp points to is read as narrow text, and
// a text the receiver writes there comes back narrow. The same holds for the default procedure.
LRESULT Layer9x::SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return ::SendMessageA(hwnd, msg, wp, lp);
}
BOOL Layer9x::SendNotifyMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return ::SendNotifyMessageA(hwnd, msg, wp, lp);
}
BOOL Layer9x::PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return ::PostMessageA(hwnd, msg, wp, lp);
}
HWND Layer9x::CreateDialogIndirectParam(HINSTANCE instance, LPCDLGTEMPLATEW tmpl, HWND parent,
                                        DLGPROC proc, LPARAM param) {
    // The cast changes no data: a dialog template in memory holds wide texts for both forms of the
    // call, so there is nothing to convert.
    return ::CreateDialogIndirectParamA(instance, reinterpret_cast<LPCDLGTEMPLATEA>(tmpl), parent,
                                        proc, param);
}
// Goes with DispatchMessage below: messages are fetched and dispatched through the narrow pair, so
// a typed character arrives as a code page value and not as a wide one.
BOOL Layer9x::PeekMessage(LPMSG msg, HWND hwnd, UINT first, UINT last, UINT remove) {
    return ::PeekMessageA(msg, hwnd, first, last, remove);
}
LRESULT Layer9x::DispatchMessage(const MSG* msg) { return ::DispatchMessageA(msg); }
UINT Layer9x::RegisterClipboardFormat(LPCWSTR name) {
    Narrow n(name);
    return ::RegisterClipboardFormatA(n);
}
int Layer9x::GetClipboardFormatName(UINT format, LPWSTR name, int size) {
    // Besides refusing empty buffers, this guards name[size - 1] further down. With a positive
    // size, name must be a valid pointer.
    if (size <= 0) return 0;
    std::vector<char> buffer(size_t(size) * 2 + 1, 0);
    int n = ::GetClipboardFormatNameA(format, buffer.data(), int(buffer.size()));
    if (n <= 0) return n;
    // n leaves out the NUL, so n + 1 brings it along. For "Rich" n is 4, five characters are
    // written and 4 is returned. If the wide buffer is too small the widening gives 0, and so does
    // this method.
    int w = WidenResult(buffer.data(), n + 1, name, size);
    name[size - 1] = 0;
    return w > 0 ? w - 1 : 0;
}
BOOL Layer9x::FindNextFile(HANDLE find, LPWIN32_FIND_DATAW data) {
    WIN32_FIND_DATAA a{};
    // The record goes in as well as out, so the narrow call sees the fields the caller's record
    // had. On failure the caller's record is not written.
    FindDataToNarrow(*data, a);
    BOOL ok = ::FindNextFileA(find, &a);
    if (ok) FindDataToWide(a, *data);
    return ok;
}
HANDLE Layer9x::FindFirstFile(LPCWSTR name, LPWIN32_FIND_DATAW data) {
    Narrow n(name);
    WIN32_FIND_DATAA a{};
    HANDLE h = ::FindFirstFileA(n, &a);
    // Saved before the widening, whose own system calls could replace the error, and restored
    // after it, so a caller that gets INVALID_HANDLE_VALUE still finds the reason of the failed
    // search. The record is converted in either case.
    DWORD error = ::GetLastError();
    FindDataToWide(a, *data);
    ::SetLastError(error);
    return h;
}
DWORD Layer9x::GetCurrentDirectory(DWORD, LPWSTR buffer) {
    // Always with a buffer of MAX_PATH characters; the caller's must hold
    // as many.
    char narrow[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryA(MAX_PATH, narrow);
    // A count of MAX_PATH or more is the size needed, not a length, and then the narrow buffer
    // holds no usable path. The caller's buffer is left alone in that case and on failure.
    if (n != 0 && n < MAX_PATH) Widen(buffer, MAX_PATH, narrow, MAX_PATH);
    return n;
}
BOOL Layer9x::SetCurrentDirectory(LPCWSTR path) {
    Narrow n(path);
    return ::SetCurrentDirectoryA(n);
}
HANDLE Layer9x::CreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                           DWORD disposition, DWORD flags, HANDLE tmpl) {
    Narrow n(name);
    return ::CreateFileA(n, access, share, sa, disposition, flags, tmpl);
}
BOOL Layer9x::AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR item) {
    // A bitmap or owner-drawn item carries no text.
    if (flags & (MF_BITMAP | MF_OWNERDRAW))
        return ::AppendMenuA(menu, flags, id, reinterpret_cast<LPCSTR>(item));
    Narrow n(item);
    return ::AppendMenuA(menu, flags, id, n);
}
BOOL Layer9x::ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR item) {
    // As in AppendMenu, these two kinds carry a handle or application value in `item`, and only
    // the remaining kinds are converted.
    if (flags & (MF_BITMAP | MF_OWNERDRAW))
        return ::ModifyMenuA(menu, position, flags, id, reinterpret_cast<LPCSTR>(item));
    Narrow n(item);
    return ::ModifyMenuA(menu, position, flags, id, n);
}
DWORD Layer9x::FormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer,
                             DWORD size, va_list*) {
    // The narrow call always allocates and gets no insert arguments, so the
    // inserts are left as they stand.
    Narrow source_text((flags & FORMAT_MESSAGE_FROM_STRING) ? static_cast<LPCWSTR>(source)
                                                             : nullptr);
    // For a message taken from a module, source is a module handle and passes unchanged. Only a
    // message given as a string has to point to the narrow copy, which lives until the method
    // ends.
    LPCVOID narrow_source = (flags & FORMAT_MESSAGE_FROM_STRING)
                                ? static_cast<LPCVOID>(static_cast<const char*>(source_text))
                                : source;
    char* narrow = nullptr;
    // Because the allocate flag is set, the buffer argument is the address of a pointer and the
    // size is a minimum, here 0. The system sizes the text itself, so the length of a message need
    // not be guessed. The block must be released with LocalFree.
    DWORD n = ::FormatMessageA((flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS) &
                                   ~FORMAT_MESSAGE_ARGUMENT_ARRAY,
                               narrow_source, id, language, reinterpret_cast<LPSTR>(&narrow), 0,
                               nullptr);
    if (n == 0 || !narrow) return 0;
    // In this mode `buffer` is really the address of the caller's pointer. The caller frees the
    // result with LocalFree, so the wide copy has to come from LocalAlloc and not from new.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Room for the characters and the NUL.
        auto* wide = static_cast<LPWSTR>(::LocalAlloc(LMEM_FIXED, (n + 1) * 2));
        if (!wide) {
            ::LocalFree(narrow);
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // One narrow byte never yields more than one wide character, so n + 1 characters are
        // enough. For n = 10 the block has 22 bytes, the call writes at most 11 characters, and w
        // - 1 is the length without the NUL.
        int w = ::MultiByteToWideChar(CP_ACP, 0, narrow, int(n) + 1, wide, int(n) + 1);
        wide[w > 0 ? w - 1 : 0] = 0;
        *reinterpret_cast<LPWSTR*>(buffer) = wide;
        n = w > 0 ? DWORD(w - 1) : 0;
    } else if (buffer && size) {
        // A caller's buffer that cannot hold the text and its NUL makes the conversion return 0,
        // and 0 is then the result. The last character is cleared so that the buffer is terminated
        // even so.
        int w = ::MultiByteToWideChar(CP_ACP, 0, narrow, int(n) + 1, buffer, int(size));
        buffer[size - 1] = 0;
        n = w > 0 ? DWORD(w - 1) : 0;
    }
    ::LocalFree(narrow);
    return n;
}
DWORD Layer9x::GetTempPath(DWORD size, LPWSTR buffer) {
    // The spare byte keeps the vector from being empty at size 0, so data() stays a usable
    // pointer. The system is still told the caller's size.
    std::vector<char> narrow(size_t(size) + 1, 0);
    DWORD n = ::GetTempPathA(size, narrow.data());
    // Below the size, n is a length without the NUL; otherwise it is the size needed and there is
    // no text to convert. With size 260 and "C:\TEMP\" n is 8, and 9 bytes are widened so that the
    // NUL comes along.
    if (size != 0 && n != 0 && n < size) Widen(buffer, size, narrow.data(), n + 1);
    return n;
}
UINT Layer9x::GetTempFileName(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR name) {
    Narrow p(path);
    Narrow x(prefix);
    char narrow[MAX_PATH] = {};
    UINT n = ::GetTempFileNameA(p, x, unique, narrow);
    // The caller's buffer must hold MAX_PATH characters, as this call has no size parameter to
    // check against. The name is written only on success.
    if (n != 0) Widen(name, MAX_PATH, narrow, MAX_PATH);
    return n;
}
DWORD Layer9x::GetLogicalDriveStrings(DWORD size, LPWSTR buffer) {
    std::vector<char> narrow(size_t(size) + 1, 0);
    DWORD n = ::GetLogicalDriveStringsA(size, narrow.data());
    // With two drives the narrow text is "A:\", NUL, "C:\", NUL, which makes n = 8, and the ninth
    // byte is the closing NUL. The explicit count of n + 1 is needed because the list has NULs
    // inside it.
    if (size != 0 && n != 0 && n < size) {
        // The whole list: every drive string and the closing empty one.
        ::MultiByteToWideChar(CP_ACP, 0, narrow.data(), int(n) + 1, buffer, int(size));
    }
    return n;
}
UINT Layer9x::GetDriveType(LPCWSTR root) {
    Narrow n(root);
    return ::GetDriveTypeA(n);
}
UINT Layer9x::GetSystemDirectory(LPWSTR buffer, UINT size) {
    std::vector<char> narrow(size_t(size) + 1, 0);
    UINT n = ::GetSystemDirectoryA(narrow.data(), size);
    // The bytes after the narrow text are zeros from the vector's initializer, so the whole size
    // can be offered as source. A result equal to or above the size means the path did not fit,
    // and the buffer stays as it was.
    if (size != 0 && n != 0 && n < size) Widen(buffer, size, narrow.data(), size);
    return n;
}
UINT Layer9x::GetWindowsDirectory(LPWSTR buffer, UINT size) {
    std::vector<char> narrow(size_t(size) + 1, 0);
    UINT n = ::GetWindowsDirectoryA(narrow.data(), size);
    if (size != 0 && n != 0 && n < size) Widen(buffer, size, narrow.data(), size);
    return n;
}
DWORD Layer9x::GetShortPathName(LPCWSTR long_path, LPWSTR short_path, DWORD size) {
    Narrow n(long_path);
    std::vector<char> narrow(size_t(size) + 1, 0);
    DWORD r = ::GetShortPathNameA(n, narrow.data(), size);
    // r is a length only when it lies below the size; otherwise it tells the size needed and is
    // returned with short_path untouched.
    if (size != 0 && r != 0 && r < size) Widen(short_path, size, narrow.data(), size);
    return r;
}
BOOL Layer9x::CreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
    Narrow n(path);
    return ::CreateDirectoryA(n, sa);
}
BOOL Layer9x::RemoveDirectory(LPCWSTR path) {
    Narrow n(path);
    return ::RemoveDirectoryA(n);
}
DWORD Layer9x::GetFileAttributes(LPCWSTR path) {
    Narrow n(path);
    return ::GetFileAttributesA(n);
}
BOOL Layer9x::SetFileAttributes(LPCWSTR path, DWORD attributes) {
    Narrow n(path);
    return ::SetFileAttributesA(n, attributes);
}
BOOL Layer9x::DeleteFile(LPCWSTR path) {
    Narrow n(path);
    return ::DeleteFileA(n);
}
BOOL Layer9x::CopyFile(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
    Narrow f(from);
    Narrow t(to);
    return ::CopyFileA(f, t, fail_if_exists);
}
BOOL Layer9x::MoveFile(LPCWSTR from, LPCWSTR to) {
    Narrow f(from);
    Narrow t(to);
    return ::MoveFileA(f, t);
}
BOOL Layer9x::MoveFileEx(LPCWSTR, LPCWSTR, DWORD) {
    // The 9x family renames at restart through its own means.
    return TRUE;
}
DWORD Layer9x::GetFullPathName(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
    Narrow n(name);
    // Room for two bytes per character, so that a path which fits the caller's wide buffer is not
    // refused merely because its narrow form is longer.
    std::vector<char> narrow(size_t(size) * 2 + 1, 0);
    LPSTR narrow_part = nullptr;
    DWORD r = ::GetFullPathNameA(n, DWORD(narrow.size()), narrow.data(), &narrow_part);
    // Cleared before the early returns, so the caller never keeps an old pointer when no path is
    // delivered.
    if (file_part) *file_part = nullptr;
    if (r == 0 || r >= narrow.size()) return r;
    // Measures first, because whether the path fits depends on its wide length. "C:\a.b" has r = 6
    // and w = 7, the NUL included.
    int w = ::MultiByteToWideChar(CP_ACP, 0, narrow.data(), int(r) + 1, nullptr, 0);
    // The size needed, NUL included, is returned when the path does not fit, and the length
    // without it when it does. In the example a size of 6 gives 7 with nothing written, and a size
    // of 7 gives 6.
    if (w <= 0 || DWORD(w) > size) return DWORD(w > 0 ? w : 0);
    ::MultiByteToWideChar(CP_ACP, 0, narrow.data(), int(r) + 1, buffer, int(size));
    if (file_part && narrow_part) {
        // narrow_part is a position in bytes, so the text before it is measured in wide characters
        // to find the same place in `buffer`. It is null when the path ends in a directory
        // separator, and then the caller's pointer stays null.
        int at = ::MultiByteToWideChar(CP_ACP, 0, narrow.data(), int(narrow_part - narrow.data()),
                                       nullptr, 0);
        *file_part = buffer + at;
    }
    return DWORD(w - 1);
}
BOOL Layer9x::SetWindowText(HWND hwnd, LPCWSTR text) {
    Narrow n(text);
    return ::SetWindowTextA(hwnd, n);
}
void Layer9x::OutputDebugString(LPCWSTR text) {
    Narrow n(text);
    ::OutputDebugStringA(n);
}
LONG Layer9x::RegOpenKeyEx(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result) {
    Narrow n(sub_key);
    return ::RegOpenKeyExA(key, n, options, sam, result);
}
LONG Layer9x::RegCreateKeyEx(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR cls, DWORD options,
                             REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result,
                             LPDWORD disposition) {
    Narrow n(sub_key);
    Narrow c(cls);
    // The class parameter is declared as a writable LPSTR, hence get() instead of the implicit
    // const conversion.
    return ::RegCreateKeyExA(key, n, reserved, c.get(), options, sam, sa, result, disposition);
}
LONG Layer9x::RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size,
                           LPDWORD reserved, LPWSTR cls, LPDWORD cls_size, PFILETIME time) {
    DWORD name_chars = name_size ? *name_size : 0;
    std::vector<char> narrow_name(size_t(name_chars) + 1, 0);
    DWORD class_chars = (cls && cls_size) ? *cls_size : 0;
    std::vector<char> narrow_class(size_t(class_chars) + 1, 0);
    // n and c go in as capacities and come out as lengths without the NUL. The original capacities
    // are kept apart, because the widening below needs them for the caller's buffers.
    DWORD n = name_chars;
    DWORD c = class_chars;
    LONG r = ::RegEnumKeyExA(key, index, narrow_name.data(), &n, reserved,
                             (cls && cls_size) ? narrow_class.data() : nullptr,
                             (cls && cls_size) ? &c : nullptr, time);
    if (r != ERROR_SUCCESS) return r;
    // For "Fonts" with room for 16, n comes back as 5, six characters are written including the
    // NUL, and *name_size becomes 5. A name that cannot be widened sets it to 0.
    int w = WidenResult(narrow_name.data(), int(n) + 1, name, int(name_chars));
    if (name_size) *name_size = w > 0 ? DWORD(w - 1) : 0;
    if (cls && cls_size) {
        int wc = WidenResult(narrow_class.data(), int(c) + 1, cls, int(class_chars));
        *cls_size = wc > 0 ? DWORD(wc - 1) : 0;
    }
    return r;
}
LONG Layer9x::RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size,
                           LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size) {
    // As with keys, the name's capacity is kept while n is overwritten by the call. The data size
    // is counted in bytes throughout, whatever the type of the value.
    DWORD name_chars = name_size ? *name_size : 0;
    std::vector<char> narrow_name(size_t(name_chars) + 1, 0);
    DWORD n = name_chars;
    DWORD caller_bytes = data_size ? *data_size : 0;
    std::vector<BYTE> narrow_data(size_t(caller_bytes) + 1, 0);
    DWORD d = caller_bytes;
    DWORD value_type = 0;
    // The type is fetched into a local even when the caller passes no pointer for it, since it
    // decides below how the data is converted.
    LONG r = ::RegEnumValueA(key, index, narrow_name.data(), &n, reserved, &value_type,
                             data ? narrow_data.data() : nullptr, data_size ? &d : nullptr);
    if (type) *type = value_type;
    if (r != ERROR_SUCCESS) return r;
    int w = WidenResult(narrow_name.data(), int(n) + 1, name, int(name_chars));
    if (name_size) *name_size = w > 0 ? DWORD(w - 1) : 0;
    if (!data_size) return r;
    // Only a single text is widened here; data of other types is copied byte for byte.
    if (value_type == REG_SZ) {
        if (data) {
            // Two bytes per narrow byte is the most the wide text can take. "abc" with its NUL has
            // d = 4 and so needs 8 bytes; with 6 the method returns before it writes to `data`. A
            // query without a buffer reports the same doubled size.
            if (d * 2 > caller_bytes) return 1;
            ::MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(narrow_data.data()),
                                  int(d), reinterpret_cast<LPWSTR>(data), int(caller_bytes / 2));
        }
        *data_size = d * 2;
    } else {
        // The copy is bounded by both the delivered and the offered size, so it cannot run past
        // either buffer.
        if (data) std::memcpy(data, narrow_data.data(), std::min(d, caller_bytes));
        *data_size = d;
    }
    return r;
}
LONG Layer9x::RegDeleteKey(HKEY key, LPCWSTR sub_key) {
    Narrow n(sub_key);
    return ::RegDeleteKeyA(key, n);
}
LONG Layer9x::RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                            DWORD size) {
    Narrow n(name);
    if (type == REG_SZ && data) {
        // The narrow text with its own length, the NUL included.
        std::vector<wchar_t> text(size / 2 + 1, 0);
        // An odd last byte is dropped and the extra zero element ends the text, even if the
        // caller's size leaves out the NUL. With size 7, 6 bytes go into a vector of 4 characters,
        // the last of which stays zero.
        std::memcpy(text.data(), data, size / 2 * 2);
        Narrow narrow(text.data());
        // A failed copy is reported as lack of memory; without this test strlen would read through
        // a null pointer.
        if (!narrow.get()) return ERROR_NOT_ENOUGH_MEMORY;
        return ::RegSetValueExA(key, n, reserved, type,
                                reinterpret_cast<const BYTE*>(narrow.get()),
                                DWORD(std::strlen(narrow.get()) + 1));
    }
    return ::RegSetValueExA(key, n, reserved, type, data, size);
}
LONG Layer9x::RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                              LPDWORD size) {
    Narrow n(name);
    // *type is also an input: a caller that expects a text says so beforehand, and it must
    // therefore be initialized whenever `type` is given.
    bool text_in = type && (*type == REG_SZ || *type == REG_EXPAND_SZ || *type == REG_MULTI_SZ);
    DWORD caller_bytes = size ? *size : 0;
    // For an expected text the narrow call is offered half the bytes, since widening may double
    // them: 100 bytes from the caller allow 50 narrow bytes. A longer value then fails in the
    // system call itself.
    DWORD bytes = text_in ? caller_bytes / 2 : caller_bytes;
    std::vector<BYTE> narrow(size_t(bytes) + 1, 0);
    DWORD value_type = 0;
    LONG r = ::RegQueryValueExA(key, n, reserved, &value_type, data ? narrow.data() : nullptr,
                                size ? &bytes : nullptr);
    if (type) *type = value_type;
    // ERROR_MORE_DATA goes on so that the needed size still reaches the caller in its own units,
    // doubled for texts. Other errors leave *size as it was.
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return r;
    bool text_out =
        value_type == REG_SZ || value_type == REG_EXPAND_SZ || value_type == REG_MULTI_SZ;
    if (!size) return r;
    if (text_out) {
        if (data && r == ERROR_SUCCESS && bytes) {
            int w = ::MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(narrow.data()),
                                          int(bytes), reinterpret_cast<LPWSTR>(data),
                                          int(caller_bytes / 2));
            // Reached when the value turns out to be a text the caller did not announce: the
            // narrow call was then allowed all of caller_bytes, and the wide form may not fit.
            // With 10 bytes offered and 8 narrow bytes delivered, 16 is reported as needed.
            if (w == 0 && bytes) {
                *size = bytes * 2;
                return ERROR_MORE_DATA;
            }
        }
        *size = bytes * 2;
    } else {
        // Binary data is copied only on full success, and never beyond what the caller offered.
        if (data && r == ERROR_SUCCESS) std::memcpy(data, narrow.data(), std::min(bytes, caller_bytes));
        *size = bytes;
    }
    return r;
}
LONG Layer9x::RegDeleteValue(HKEY key, LPCWSTR name) {
    Narrow n(name);
    return ::RegDeleteValueA(key, n);
}
BOOL Layer9x::SystemParametersInfo(UINT action, UINT param, PVOID data, UINT win_ini) {
    // Other actions pass with their data unconverted, as does a request without a record.
    if (action != SPI_GETNONCLIENTMETRICS || !data)
        return ::SystemParametersInfoA(action, param, data, win_ini);
    // The narrow structure without the padded-border field (340 bytes on a
    // 32-bit system), its five fonts converted back.
    NONCLIENTMETRICSA a{};
    // The size is given twice, in the record and as the second argument, and the two must agree.
    // The caller's `param` is not used for this action.
    a.cbSize = offsetof(NONCLIENTMETRICSA, iPaddedBorderWidth);
    BOOL ok = ::SystemParametersInfoA(action, a.cbSize, &a, win_ini);
    if (!ok) return ok;
    // Written only after success. The caller's cbSize is kept, and so is its padded-border field,
    // for which the narrow record has no value.
    auto* w = static_cast<NONCLIENTMETRICSW*>(data);
    w->iBorderWidth = a.iBorderWidth;
    w->iScrollWidth = a.iScrollWidth;
    w->iScrollHeight = a.iScrollHeight;
    w->iCaptionWidth = a.iCaptionWidth;
    w->iCaptionHeight = a.iCaptionHeight;
    FontToWide(a.lfCaptionFont, w->lfCaptionFont);
    w->iSmCaptionWidth = a.iSmCaptionWidth;
    w->iSmCaptionHeight = a.iSmCaptionHeight;
    FontToWide(a.lfSmCaptionFont, w->lfSmCaptionFont);
    w->iMenuWidth = a.iMenuWidth;
    w->iMenuHeight = a.iMenuHeight;
    FontToWide(a.lfMenuFont, w->lfMenuFont);
    FontToWide(a.lfStatusFont, w->lfStatusFont);
    FontToWide(a.lfMessageFont, w->lfMessageFont);
    return ok;
}
HFONT Layer9x::CreateFontIndirect(const LOGFONTW* font) {
    LOGFONTA a{};
    FontToNarrow(*font, a);
    return ::CreateFontIndirectA(&a);
}
BOOL Layer9x::GetTextMetrics(HDC dc, LPTEXTMETRICW metrics) {
    TEXTMETRICA a{};
    BOOL ok = ::GetTextMetricsA(dc, &a);
    if (ok) MetricsToWide(a, *metrics);
    return ok;
}
int Layer9x::EnumFontFamiliesEx(HDC dc, LPLOGFONTW font, FONTENUMPROCW proc, LPARAM param,
                                DWORD flags) {
    LOGFONTA a{};
    FontToNarrow(*font, a);
    // The caller's procedure cannot be given to the narrow enumeration, which delivers narrow
    // records. The bridge goes in its place and finds the procedure and its parameter through this
    // local.
    FontEnumContext context{proc, param};
    return ::EnumFontFamiliesExA(dc, &a, FontEnumBridge, reinterpret_cast<LPARAM>(&context), flags);
}
DWORD Layer9x::ExpandEnvironmentStrings(LPCWSTR source, LPWSTR buffer, DWORD size) {
    Narrow n(source);
    std::vector<char> narrow(size_t(size) + 1, 0);
    DWORD r = ::ExpandEnvironmentStringsA(n, narrow.data(), size);
    // Here r counts the NUL, so a result equal to the size still fits, unlike the directory calls,
    // which compare with less-than. An expansion to "abc" gives r = 4 and fits a size of 4.
    if (size != 0 && r != 0 && r <= size) Widen(buffer, size, narrow.data(), size);
    return r;
}
BOOL Layer9x::GetOpenFileName(LPOPENFILENAMEW ofn) {
    NarrowOpenFileName a(*ofn);
    BOOL ok = ::GetOpenFileNameA(&a.record);
    // Runs whatever the dialog returned, so the flags, filter index and buffers in the caller's
    // record reflect the narrow record after a cancel as well.
    a.CopyBack(*ofn);
    return ok;
}
BOOL Layer9x::GetSaveFileName(LPOPENFILENAMEW ofn) {
    NarrowOpenFileName a(*ofn);
    BOOL ok = ::GetSaveFileNameA(&a.record);
    a.CopyBack(*ofn);
    return ok;
}
SHORT Layer9x::VkKeyScan(WCHAR ch) {
    char narrow[4] = {};
    ::WideCharToMultiByte(CP_ACP, 0, &ch, 1, narrow, sizeof narrow, nullptr, nullptr);
    // The narrow call takes one char, so only the first byte is looked up. The array leaves room
    // for a longer sequence, which would otherwise make the conversion fail, and its zeros stand
    // if nothing is written.
    return ::VkKeyScanA(narrow[0]);
}
SHORT Layer9x::VkKeyScanEx(WCHAR ch, HKL layout) {
    char narrow[4] = {};
    ::WideCharToMultiByte(CP_ACP, 0, &ch, 1, narrow, sizeof narrow, nullptr, nullptr);
    return ::VkKeyScanExA(narrow[0], layout);
}
BOOL Layer9x::WinHelp(HWND hwnd, LPCWSTR file, UINT command, ULONG_PTR data) {
    Narrow n(file);
    return ::WinHelpA(hwnd, n, command, data);
}
HMODULE Layer9x::LoadLibrary(LPCWSTR name) {
    Narrow n(name);
    return ::LoadLibraryA(n);
}
HMODULE Layer9x::LoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags) {
    Narrow n(name);
    return ::LoadLibraryExA(n, file, flags);
}
BOOL Layer9x::CreateProcess(LPCWSTR application, LPWSTR command_line,
                            LPSECURITY_ATTRIBUTES process_sa, LPSECURITY_ATTRIBUTES thread_sa,
                            BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR directory,
                            LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
    Narrow app(application);
    // CreateProcess may write to its command line, so it gets the private copy through get(), and
    // the caller's text does not change.
    Narrow command(command_line);
    Narrow dir(directory);
    // The start-up record is read without a test and must not be null. The environment block is
    // not converted; the flags tell the system whether it is wide or narrow.
    NarrowStartupInfo start(*startup);
    BOOL ok = ::CreateProcessA(app, command.get(), process_sa, thread_sa, inherit, flags,
                               environment, dir, &start.record, info);
    // The numbers and handles are returned from the narrow record, while the caller's text
    // pointers, which still refer to its own wide texts, are kept.
    CopyStartupNumbers(start.record, *startup);
    return ok;
}
void Layer9x::GetStartupInfo(LPSTARTUPINFOW startup) {
    // The texts of the process's start-up record live as long as the process.
    static std::wstring desktop;
    static std::wstring title;
    STARTUPINFOA a{};
    a.cb = sizeof a;
    ::GetStartupInfoA(&a);
    DWORD cb = startup->cb;
    CopyStartupNumbers(a, *startup);
    startup->cb = cb;
    startup->lpReserved = nullptr;
    // A null text stays null, while a failed conversion gives an empty one. The pointer leads into
    // the static string, so the caller must not free it, and a later call assigns the string anew.
    // The temporary copy is deleted here because the string holds its own.
    auto widen = [](const char* text, std::wstring& out) -> LPWSTR {
        if (!text) return nullptr;
        wchar_t* copy = nullptr;
        NewWideFromAnsi(&copy, text);
        out = copy ? copy : L"";
        delete[] copy;
        return &out[0];
    };
    startup->lpDesktop = widen(a.lpDesktop, desktop);
    startup->lpTitle = widen(a.lpTitle, title);
}
BOOL Layer9x::GetUserName(LPWSTR buffer, LPDWORD size) {
    DWORD chars = *size;
    std::vector<char> narrow(size_t(chars) * 2 + 1, 0);
    // The count passed leaves out the vector's spare byte, so with 4 wide characters the narrow
    // call may use 8 bytes.
    DWORD n = DWORD(narrow.size() - 1);
    BOOL ok = ::GetUserNameA(narrow.data(), &n);
    if (!ok) {
        *size = n;
        return ok;
    }
    // The length is taken from the text itself, with 1 added for the NUL, and does not depend on
    // how n counts.
    int w = WidenResult(narrow.data(), int(std::strlen(narrow.data())) + 1, buffer, int(chars));
    // The doubled narrow buffer can succeed where the wide one is too small. With room for 4
    // characters and the name "user", the narrow call fits its 5 bytes into 8, the widening fails,
    // and *size becomes 5, the NUL included.
    if (w == 0) {
        *size = DWORD(::MultiByteToWideChar(CP_ACP, 0, narrow.data(), -1, nullptr, 0));
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *size = DWORD(w);   // characters with the NUL, as the wide form counts
    return ok;
}
BOOL Layer9x::GetComputerName(LPWSTR buffer, LPDWORD size) {
    DWORD chars = *size;
    std::vector<char> narrow(size_t(chars) * 2 + 1, 0);
    DWORD n = DWORD(narrow.size() - 1);
    BOOL ok = ::GetComputerNameA(narrow.data(), &n);
    if (!ok) {
        *size = n;
        return ok;
    }
    // On success this call's n leaves out the NUL, unlike the user name call, so 1 is added here
    // and taken off again for *size. "HOST" gives n = 4, w = 5 and a reported size of 4.
    int w = WidenResult(narrow.data(), int(n) + 1, buffer, int(chars));
    if (w == 0) {
        ::SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    *size = DWORD(w - 1);
    return ok;
}
BOOL Layer9x::SetComputerName(LPCWSTR name) {
    Narrow n(name);
    return ::SetComputerNameA(n);
}
DWORD Layer9x::GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) {
    std::vector<char> narrow(size_t(size) + 1, 0);
    DWORD n = ::GetModuleFileNameA(module, narrow.data(), size);
    if (n == 0 || size == 0) return n;
    // n below the size means that the path and its NUL fitted. Otherwise the narrow text was cut
    // at exactly `size` bytes and may lack a NUL, so the other branch converts just n bytes and
    // ends the text itself: with size 10, at most 9 characters remain.
    if (n < size) Widen(buffer, size, narrow.data(), n + 1);
    else {
        ::MultiByteToWideChar(CP_ACP, 0, narrow.data(), int(n), buffer, int(size));
        buffer[size - 1] = 0;
    }
    return n;
}
int Layer9x::GetLocaleInfo(LCID locale, LCTYPE type, LPWSTR buffer, int size) {
    // Without a buffer this is a size query. The narrow count it gives is enough for the wide
    // text, because no byte widens to more than one character.
    if (size <= 0 || !buffer) return ::GetLocaleInfoA(locale, type, nullptr, 0);
    std::vector<char> narrow(size_t(size) * 2, 0);
    int n = ::GetLocaleInfoA(locale, type, narrow.data(), int(narrow.size()));
    if (n <= 0) return n;
    // n already includes the NUL here, so nothing is added, and the returned count includes it
    // too.
    return WidenResult(narrow.data(), n, buffer, size);
}
int Layer9x::GetTimeFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                           LPWSTR buffer, int size) {
    Narrow f(format);
    // The format is converted before this branch because the size query depends on it as much as
    // the real call. The narrow count serves as the size needed.
    if (size <= 0 || !buffer) return ::GetTimeFormatA(locale, flags, time, f, nullptr, 0);
    std::vector<char> narrow(size_t(size) * 2, 0);
    int n = ::GetTimeFormatA(locale, flags, time, f, narrow.data(), int(narrow.size()));
    if (n <= 0) return n;
    return WidenResult(narrow.data(), n, buffer, size);
}
int Layer9x::GetDateFormat(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                           LPWSTR buffer, int size) {
    Narrow f(format);
    if (size <= 0 || !buffer) return ::GetDateFormatA(locale, flags, date, f, nullptr, 0);
    std::vector<char> narrow(size_t(size) * 2, 0);
    int n = ::GetDateFormatA(locale, flags, date, f, narrow.data(), int(narrow.size()));
    if (n <= 0) return n;
    // As with the time, n includes the NUL, and a wide buffer that is too small gives 0.
    return WidenResult(narrow.data(), n, buffer, size);
}
int Layer9x::GetNumberFormat(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format,
                             LPWSTR buffer, int size) {
    Narrow v(value);
    NUMBERFMTA a{};
    // The separator copies are declared outside the branch that uses them, since the record holds
    // bare pointers to them and they must last through both possible calls below.
    Narrow decimal(format ? format->lpDecimalSep : nullptr);
    Narrow thousand(format ? format->lpThousandSep : nullptr);
    if (format) {
        a.NumDigits = format->NumDigits;
        a.LeadingZero = format->LeadingZero;
        a.Grouping = format->Grouping;
        a.lpDecimalSep = decimal.get();
        a.lpThousandSep = thousand.get();
        a.NegativeOrder = format->NegativeOrder;
    }
    // Null is passed on as null, which selects the locale's own number format; an all-zero record
    // would be taken as a real format instead.
    const NUMBERFMTA* narrow_format = format ? &a : nullptr;
    if (size <= 0 || !buffer)
        return ::GetNumberFormatA(locale, flags, v, narrow_format, nullptr, 0);
    std::vector<char> narrow(size_t(size) * 2, 0);
    int n = ::GetNumberFormatA(locale, flags, v, narrow_format, narrow.data(), int(narrow.size()));
    if (n <= 0) return n;
    return WidenResult(narrow.data(), n, buffer, size);
}
HINSTANCE Layer9x::ShellExecute(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                                LPCWSTR directory, INT show) {
    Narrow o(operation);
    Narrow f(file);
    Narrow p(parameters);
    Narrow d(directory);
    return ::ShellExecuteA(hwnd, o, f, p, d, show);
}
BOOL Layer9x::ShellExecuteEx(SHELLEXECUTEINFOW* info) {
    Narrow verb(info->lpVerb);
    Narrow file(info->lpFile);
    Narrow parameters(info->lpParameters);
    Narrow directory(info->lpDirectory);
    // lpClass has a meaning only when this mask bit is set. Without it the pointer may be
    // uninitialized, so it is not read.
    Narrow class_name((info->fMask & SEE_MASK_CLASSNAME) ? info->lpClass : nullptr);
    SHELLEXECUTEINFOA a{};
    a.cbSize = sizeof a;
    a.fMask = info->fMask;
    a.hwnd = info->hwnd;
    a.lpVerb = verb;
    a.lpFile = file;
    a.lpParameters = parameters;
    a.lpDirectory = directory;
    a.nShow = info->nShow;
    a.lpIDList = info->lpIDList;
    a.lpClass = class_name;
    a.hkeyClass = info->hkeyClass;
    a.dwHotKey = info->dwHotKey;
    a.hIcon = info->hIcon;
    BOOL ok = ::ShellExecuteExA(&a);
    // Copied back on failure too, because hInstApp then carries the error value. A process handle,
    // if the mask asked for one, becomes the caller's to close.
    info->hInstApp = a.hInstApp;
    info->hProcess = a.hProcess;
    return ok;
}
DWORD_PTR Layer9x::SHGetFileInfo(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size,
                                 UINT flags) {
    // With SHGFI_PIDL the path argument is an item list, not a text. It is kept away from the
    // conversion and passed as it stands.
    Narrow n((flags & SHGFI_PIDL) ? nullptr : path);
    LPCSTR narrow_path = (flags & SHGFI_PIDL) ? reinterpret_cast<LPCSTR>(path) : n;
    SHFILEINFOA a{};
    // The record's old content goes in first, as some flags read dwAttributes from it. It also
    // means that fields the call does not set come back with their earlier values.
    if (info) {
        a.hIcon = info->hIcon;
        a.iIcon = info->iIcon;
        a.dwAttributes = info->dwAttributes;
        NarrowInto(a.szDisplayName, MAX_PATH, info->szDisplayName, MAX_PATH);
        NarrowInto(a.szTypeName, 80, info->szTypeName, 80);
    }
    DWORD_PTR r = ::SHGetFileInfoA(narrow_path, attributes, info ? &a : nullptr,
                                   info ? sizeof a : 0, flags);
    if (info && size) {
        info->hIcon = a.hIcon;
        info->iIcon = a.iIcon;
        info->dwAttributes = a.dwAttributes;
        Widen(info->szDisplayName, MAX_PATH, a.szDisplayName, MAX_PATH);
        Widen(info->szTypeName, 80, a.szTypeName, 80);
    }
    return r;
}
BOOL Layer9x::SHGetPathFromIDList(LPCITEMIDLIST list, LPWSTR path) {
    char narrow[MAX_PATH] = {};
    BOOL ok = ::SHGetPathFromIDListA(list, narrow);
    // The path buffer must hold MAX_PATH characters, since the call has no size parameter. It is
    // untouched when the list names no file system path.
    if (ok) Widen(path, MAX_PATH, narrow, MAX_PATH);
    return ok;
}
BOOL Layer9x::Shell_NotifyIcon(DWORD message, PNOTIFYICONDATAW data) {
    NOTIFYICONDATAA a{};
    // The size ends before hBalloonIcon, so that field is not part of the record the shell is told
    // about, and its value is not copied.
    a.cbSize = offsetof(NOTIFYICONDATAA, hBalloonIcon);
    a.hWnd = data->hWnd;
    a.uID = data->uID;
    a.uFlags = data->uFlags;
    a.uCallbackMessage = data->uCallbackMessage;
    a.hIcon = data->hIcon;
    a.dwState = data->dwState;
    a.dwStateMask = data->dwStateMask;
    a.uTimeout = data->uTimeout;
    a.dwInfoFlags = data->dwInfoFlags;
    a.guidItem = data->guidItem;
    // The text fields are read only when their flag is set, so a caller may leave the others
    // uninitialized. The tip is limited to 64 bytes with its NUL, which leaves at most 63 bytes of
    // text.
    if (data->uFlags & NIF_TIP) NarrowInto(a.szTip, 64, data->szTip, 64);
    if (data->uFlags & NIF_INFO) {
        NarrowInto(a.szInfo, 256, data->szInfo, 256);
        NarrowInto(a.szInfoTitle, 64, data->szInfoTitle, 64);
    }
    return ::Shell_NotifyIconA(message, &a);
}
BOOL Layer9x::Process32First(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    const auto& e = ResolvedEntryPoints();
    // The snapshot calls are reached through pointers resolved at run time. When one is absent,
    // the method fails with an ordinary error code in place of a call through null.
    if (!e.Process32FirstA) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    tagPROCESSENTRY32 a{};
    a.dwSize = sizeof a;
    BOOL ok = e.Process32FirstA(snapshot, &a);
    if (ok) ProcessEntryToWide(a, *entry);
    return ok;
}
BOOL Layer9x::Process32Next(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    const auto& e = ResolvedEntryPoints();
    if (!e.Process32NextA) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    tagPROCESSENTRY32 a{};
    // The system checks this size before it fills the record, so it has to be set on each call,
    // for the first entry as for the later ones.
    a.dwSize = sizeof a;
    BOOL ok = e.Process32NextA(snapshot, &a);
    if (ok) ProcessEntryToWide(a, *entry);
    return ok;
}
BOOL Layer9x::Module32First(HANDLE snapshot, LPMODULEENTRY32W entry) {
    const auto& e = ResolvedEntryPoints();
    if (!e.Module32FirstA) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    tagMODULEENTRY32 a{};
    a.dwSize = sizeof a;
    BOOL ok = e.Module32FirstA(snapshot, &a);
    // The fields are copied only on success, and dwSize of the wide record is left as the caller
    // set it. The module handle and base address are values in the examined process, not resources
    // to release.
    if (ok) {
        entry->th32ModuleID = a.th32ModuleID;
        entry->th32ProcessID = a.th32ProcessID;
        entry->GlblcntUsage = a.GlblcntUsage;
        entry->ProccntUsage = a.ProccntUsage;
        entry->modBaseAddr = a.modBaseAddr;
        entry->modBaseSize = a.modBaseSize;
        entry->hModule = a.hModule;
        Widen(entry->szModule, MAX_MODULE_NAME32 + 1, a.szModule, MAX_MODULE_NAME32 + 1);
        Widen(entry->szExePath, MAX_PATH, a.szExePath, MAX_PATH);
    }
    return ok;
}
DWORD Layer9x::GetFileVersionInfoSize(LPCWSTR name, LPDWORD handle) {
    Narrow n(name);
    return ::GetFileVersionInfoSizeA(n, handle);
}
BOOL Layer9x::GetFileVersionInfo(LPCWSTR name, DWORD handle, DWORD size, LPVOID data) {
    Narrow n(name);
    return ::GetFileVersionInfoA(n, handle, size, data);
}
// The block should come from GetFileVersionInfo above, so that both steps use the narrow form.
// *buffer points into the block and is valid only as long as the block is kept.
BOOL Layer9x::VerQueryValue(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
    Narrow n(sub_block);
    return ::VerQueryValueA(block, n, buffer, length);
}
BOOL Layer9x::WriteConsole(HANDLE console, const VOID* buffer, DWORD count, LPDWORD written,
                           LPVOID reserved) {
    // Through the console's output code page, two bytes per character.
    std::vector<char> narrow(size_t(count) * 2 + 1, 0);
    int n = 0;
    // WideCharToMultiByte treats a length of 0 as an error, so an empty write skips the conversion
    // and still reaches the console with 0 bytes.
    if (count != 0) {
        n = ::WideCharToMultiByte(::GetConsoleOutputCP(), 0, static_cast<const wchar_t*>(buffer),
                                  int(count), narrow.data(), int(count * 2), nullptr, nullptr);
        // A failed conversion ends here, before anything is printed and without setting *written.
        if (n == 0) return FALSE;
    }
    return ::WriteConsoleA(console, narrow.data(), DWORD(n), written, reserved);
}
DWORD Layer9x::GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) {
    Narrow n(name);
    std::vector<char> narrow(size_t(size) + 1, 0);
    DWORD r = ::GetEnvironmentVariableA(n, narrow.data(), size);
    // r is the length without the NUL when the value fitted, hence r + 1 as source size. A larger
    // r is the size needed, and 0 covers a missing variable; in both cases the buffer is left as
    // it was.
    if (size != 0 && r != 0 && r < size) Widen(buffer, size, narrow.data(), r + 1);
    return r;
}
BOOL Layer9x::SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) {
    Narrow n(name);
    Narrow v(value);
    return ::SetEnvironmentVariableA(n, v);
}

}  // namespace Windows
