// Cases of full-path building, shared by the native test (our builder
// against the expected text) and the Wine test (the expected text against
// the system's own GetFullPathNameW, where the two rules agree).
#pragma once

#include <string>

namespace Testing {

struct FullPathCase {
    const char16_t* base;
    const char16_t* path;
    bool streams;
    bool valid;
    const char16_t* expected;   // with its trailing backslash
    bool system_agrees;         // GetFullPathNameW gives the same (without it)
};

// 256 and 255 characters long elements.
inline std::u16string LongElement(size_t n) { return std::u16string(n, u'e'); }

const FullPathCase kFullPathCases[] = {
    // relative elements, "." and ".."
    {u"C:\\data\\", u"x\\..\\y", false, true, u"C:\\data\\y\\", true},
    {u"C:\\data\\", u"x", false, true, u"C:\\data\\x\\", true},
    {u"C:\\data\\", u".\\x\\.", false, true, u"C:\\data\\x\\", true},
    {u"C:\\data\\", u"a\\\\\\b", false, true, u"C:\\data\\a\\b\\", true},
    {u"C:\\data\\", u"a/b/", false, true, u"C:\\data\\a\\b\\", true},
    {u"C:\\data\\", u"..", false, true, u"C:\\", true},
    {u"C:\\data\\", u"..\\..", false, true, u"", false},
    {u"", u"x", false, false, nullptr, false},
    {u"", u".", false, true, u"", false},
    // rooted paths keep the root of the base
    {u"C:\\data\\", u"\\tmp", false, true, u"C:\\tmp\\", true},
    {u"C:\\data\\", u"\\", false, true, u"C:\\", true},
    {u"\\\\srv\\shr\\dir\\", u"\\tmp", false, true, u"\\\\srv\\shr\\tmp\\", false},
    {u"", u"\\tmp", false, false, nullptr, false},
    // drive forms
    {u"C:\\data\\", u"c:", false, true, u"C:\\data\\", true},
    {u"C:\\data\\", u"C:x", false, true, u"C:\\data\\x\\", true},
    {u"C:\\data\\", u"D:", false, true, u"D:\\", true},
    {u"C:\\data\\", u"D:name", false, true, u"D:\\name\\", true},
    {u"C:\\data\\", u"d:\\a\\b", false, true, u"D:\\a\\b\\", false},
    {u"C:\\data\\", u"C:\\..", false, true, u"", false},
    {u"", u"e:", false, true, u"E:\\", false},
    // UNC and the long prefixes
    {u"C:\\data\\", u"\\\\srv\\shr\\x", false, true, u"\\\\srv\\shr\\x\\", true},
    {u"C:\\data\\", u"\\\\srv\\shr\\..", false, true, u"\\\\srv\\", false},
    {u"C:\\data\\", u"\\\\srv\\..", false, true, u"", false},
    {u"C:\\data\\", u"\\\\", false, false, nullptr, false},
    {u"C:\\data\\", u"\\\\?\\", false, false, nullptr, false},
    {u"C:\\data\\", u"\\\\?\\unc\\srv\\shr\\f", false, true, u"\\\\srv\\shr\\f\\", false},
    {u"C:\\data\\", u"\\\\?\\c:\\x", false, true, u"C:\\x\\", false},
    {u"C:\\data\\", u"\\\\?\\C:", false, true, u"C:\\", false},
    {u"C:\\data\\", u"\\\\?\\Volume{1}\\x", false, true, u"\\\\?\\Volume{1}\\x\\", false},
    {u"C:\\data\\", u"//?/UNC/srv/shr", false, true, u"\\\\srv\\shr\\", false},
    {u"C:\\data\\", u"\\\\?x", false, false, nullptr, false},
    // trimming of spaces and dots
    {u"C:\\data\\", u"name. .", false, true, u"C:\\data\\name\\", true},
    {u"C:\\data\\", u"name. .\\x", false, true, u"C:\\data\\name\\x\\", false},
    {u"C:\\data\\", u"...", false, false, nullptr, false},
    {u"C:\\data\\", u"a\\ . \\b", false, false, nullptr, false},
    // forbidden characters
    {u"C:\\data\\", u"a*b", false, false, nullptr, false},
    {u"C:\\data\\", u"a?b", false, false, nullptr, false},
    {u"C:\\data\\", u"a\"b", false, false, nullptr, false},
    {u"C:\\data\\", u"a<b", false, false, nullptr, false},
    {u"C:\\data\\", u"a>b", false, false, nullptr, false},
    {u"C:\\data\\", u"a|b", false, false, nullptr, false},
    {u"C:\\data\\", u"a\tb", false, false, nullptr, false},
    {u"C:\\data\\", u"", false, false, nullptr, false},
    // streams
    {u"C:\\d\\", u"ab:c", true, true, u"C:\\d\\ab:c\\", false},
    {u"C:\\d\\", u"ab:c", false, false, nullptr, false},
    {u"C:\\d\\", u"ab:c\\d", true, false, nullptr, false},
    {u"C:\\d\\", u"ab::c", true, false, nullptr, false},
    {u"C:\\d\\", u"ab:", true, false, nullptr, false},
    {u"C:\\d\\", u"ab:..", true, false, nullptr, false},
    {u"C:\\d\\", u"x\\:s", true, true, u"C:\\d\\x:s\\", false},
    {u"C:\\d\\", u"x\\y:s.txt", true, true, u"C:\\d\\x\\y:s.txt\\", false},
    {u"", u"ab:c", true, false, nullptr, false},
    // a single letter before a colon is a drive, streams or not
    {u"C:\\d\\", u"a:b", true, true, u"A:\\b\\", false},
};

}  // namespace Testing
