/*
 * Turns path text into the full form that the Windows directories store, checks names, and
 * converts full paths to the long form. make_full_path first picks a starting prefix from the
 * shape of the path and the base, then appends one element at a time, each closed by a backslash
 * or a stream colon. windows_dir supplies its own path_ as the base; its long_path resolves, drops
 * the final backslash and calls long_form, in that order. An empty full path has no long form.
 */
#include "file/paths.h"

#include "file/file_object.h"

#define WZT_SOURCE_ID 0x00C01213

namespace {

constexpr size_t kMaxElement = 255;

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c; }

// Characters that no path may hold (the colon is handled apart).
bool forbidden_in_path(char16_t c) {
    return (c >= 1 && c <= 31) || c == u'"' || c == u'*' || c == u'<' || c == u'>' ||
           c == u'?' || c == u'|';
}

// ".." : back to just behind the previous backslash; never above a root.
void climb(std::u16string& result) {
    if (result.empty()) return;
    size_t end = result.size();
    // The final backslash is passed over so that the search finds the one before the last element:
    // "C:\a\b\" is cut to "C:\a\". "C:\" has no earlier one and becomes empty, the root of all
    // drives.
    if (result[end - 1] == u'\\') --end;
    size_t slash = result.rfind(u'\\', end == 0 ? 0 : end - 1);
    if (end == 0 || slash == std::u16string::npos || slash + 1 < 3) {
        result.clear();
        return;
    }
    result.resize(slash + 1);
}

}  // namespace

size_t root_length(const std::u16string& path) {
    if (path.size() <= 2) return 0;
    if (path[0] != u'\\') return 3;
    size_t found = 0;
    // "\\server\share\dir\" has its fourth backslash at index 14, so the root is 15 long;
    // "\\server\" has only three and gets 0.
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == u'\\' && ++found == 4) return i + 1;
    }
    return 0;
}

bool make_full_path(const std::u16string& base, std::u16string& out, const char16_t* path,
                    bool allow_streams) {
    if (!path || path[0] == 0) return false;

    // The path is built in a local string, so `out` keeps its old text on failure and may be the
    // same object as `base`.
    std::u16string result;
    const char16_t* p = path;
    if (!is_sep(p[0])) {
        if (is_letter(p[0]) && p[1] == u':') {
            // Drive form: drive-relative on the base's own drive continues
            // from the base, anything else starts at that drive's root.
            char16_t letter = upper(p[0]);
            // With base "C:\data\", "C:x" gives "C:\data\x\" and "D:x" gives "D:\x\". The
            // comparison relies on the base's drive letter being upper case.
            if (!is_sep(p[2]) && !base.empty() && base[0] == letter) {
                result = base;
            } else {
                result.assign(1, letter);
                result += u":\\";
            }
            p += 2;
        } else {
            result = base;   // relative
        }
    } else if (!is_sep(p[1])) {
        // Rooted: the root part of the base.
        size_t root = root_length(base);
        if (root == 0) return false;
        result = base.substr(0, root);
        p += 1;
    } else if (p[2] != u'?' || !is_sep(p[3])) {
        result = u"\\\\";   // UNC
        p += 2;
    } else {
        // "\\?\" prefix.
        const char16_t* q = p + 4;
        // Each test stops at the NUL before a later character is read. "\\?\UNC\server\share" and
        // "\\?\C:\x" lose the prefix; other forms, such as volume names, keep it.
        if ((q[0] == u'U' || q[0] == u'u') && (q[1] == u'N' || q[1] == u'n') &&
            (q[2] == u'C' || q[2] == u'c') && is_sep(q[3])) {
            result = u"\\\\";
            p += 8;
        } else if (is_letter(q[0]) && q[1] == u':' && (q[2] == 0 || is_sep(q[2]))) {
            result.assign(1, upper(q[0]));
            result += u":\\";
            p += 6;
        } else {
            result = u"\\\\?\\";
            p += 4;
        }
    }

    bool stream = false;
    while (*p) {
        if (is_sep(*p)) {
            if (stream) return false;
            while (is_sep(*p)) ++p;
            continue;
        }
        if (*p == u':') {
            // A colon opening an element: the stream of the result so far.
            if (!allow_streams || stream || root_length(result) == 0 || p[1] == 0) return false;
            size_t root = root_length(result);
            // The stream belongs to the directory itself, so ":s" on "C:\data\" becomes
            // "C:\data:s\"; a root keeps its backslash, giving "C:\:s\".
            if (!result.empty() && result.back() == u'\\' && result.size() > root)
                result.pop_back();
            result += u':';
            stream = true;
            ++p;
            continue;
        }
        const char16_t* start = p;
        while (*p && !is_sep(*p) && *p != u':') {
            if (forbidden_in_path(*p)) return false;
            ++p;
        }
        size_t length = size_t(p - start);
        if (!stream && length == 1 && start[0] == u'.') continue;
        if (!stream && length == 2 && start[0] == u'.' && start[1] == u'.') {
            climb(result);
            continue;
        }
        // Without a drive or server in front there is nothing to append to, as with "x" on the
        // root of all drives or after ".." has left a drive root.
        if (result.empty()) return false;
        while (length > 0 && (start[length - 1] == u' ' || start[length - 1] == u'.')) --length;
        // Trailing spaces and dots are gone by now, so "a. ." counts as "a", while "..." has
        // nothing left and is refused.
        if (length == 0 || length > kMaxElement) return false;
        result.append(start, length);
        if (*p == u':') {
            if (!allow_streams || stream || root_length(result) == 0 || p[1] == 0) return false;
            result += u':';
            stream = true;
            ++p;
        } else {
            result += u'\\';
        }
    }
    if (result == u"\\\\" || result == u"\\\\?\\") return false;
    out = std::move(result);
    return true;
}

bool is_valid_name(const char16_t* name, bool drive_form) {
    if (!name) return false;
    if (drive_form) return is_letter(name[0]) && name[1] == u':' && name[2] == 0;
    bool substantial = false;
    for (const char16_t* p = name; *p; ++p) {
        char16_t c = *p;
        if ((c >= 1 && c <= 31) || c == u'"' || c == u'*' || c == u'/' || c == u':' ||
            c == u'<' || c == u'>' || c == u'?' || c == u'\\' || c == u'|')
            return false;
        // Names made only of spaces and dots, and with them the empty name, "." and "..", are
        // refused in the end.
        if (c != u' ' && c != u'.') substantial = true;
    }
    return substantial;
}

bool long_form(const std::u16string& full, std::u16string& out) {
    if (full.empty()) return false;
    if (full[0] != u'\\') {
        out = u"\\\\?\\" + full;
    } else if (full.size() > 2 && full[2] == u'?') {
        out = full;
    } else {
        out = full;
        // Goes in behind the first backslash, so the second one ends up after "UNC":
        // "\\server\share" becomes "\\?\UNC\server\share".
        out.insert(1, u"\\?\\UNC");
    }
    return true;
}

bool is_unc_long(const std::u16string& path) { return path.compare(0, 8, u"\\\\?\\UNC\\") == 0; }

bool is_share_path(const std::u16string& path) {
    if (!is_unc_long(path)) return false;
    size_t slash = path.find(u'\\', 9);
    return slash != std::u16string::npos && path.find(u'\\', slash + 1) == std::u16string::npos;
}

size_t last_element(const std::u16string& path) {
    size_t at = path.find_last_of(u"\\/");
    return at == std::u16string::npos ? 0 : at + 1;
}

bool server_part(std::u16string& path) {
    if (path.size() < 3 || path[0] != u'\\' || path[1] != u'\\') return false;
    size_t slash = path.find(u'\\', 2);
    if (slash == std::u16string::npos) return false;
    path.resize(slash);
    return true;
}

// ---- windows_dir -----------------------------------------------------------

bool windows_dir::is_valid_name(const char16_t* name) const {
    return ::is_valid_name(name, path_.empty());
}

bool windows_dir::make_path(std::u16string& out, const char16_t* name, bool allow_streams) const {
    return make_full_path(path_, out, name, allow_streams);
}

bool windows_dir::long_path(std::u16string& out, const char16_t* name, bool allow_streams) const {
    std::u16string full;
    // The empty check must come before pop_back, which needs at least one character.
    if (!make_path(full, name, allow_streams) || full.empty()) return false;
    full.pop_back();
    return long_form(full, out);
}

bool windows_dir::own_long_path(std::u16string& out) const {
    // Resolving a one-letter entry and cutting it off again leaves the trailing backslash that
    // long_path would drop: "C:\data\" gives "\\?\C:\data\".
    std::u16string with_x;
    if (!long_path(with_x, u"x", false)) return false;
    with_x.pop_back();
    out = std::move(with_x);
    return true;
}

i_dir* windows_dir::open_dir(const file_identifier* id) {
    const auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return open_dir(named->name());
}

rio_dir* windows_dir::open_parent_dir(const char16_t** path) {
    if (!path || !*path) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    const char16_t* text = *path;
    const char16_t* last = nullptr;
    for (const char16_t* p = text; *p; ++p)
        if (*p == u'/' || *p == u'\\' || *p == u':') last = p;
    if (!last) return open_dir(u".");
    // The prefix keeps its separator, so "C:x" opens "C:" and "a\b" opens "a\". The caller's
    // pointer moves on to the rest only when the open succeeds.
    std::u16string prefix(text, size_t(last - text) + 1);
    rio_dir* dir = open_dir(prefix.c_str());
    if (dir) *path = last + 1;
    return dir;
}
