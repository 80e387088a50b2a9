// boot.ini parser and editor.
#include "os_inspection/bootini.h"

#include <cinttypes>
#include <cstdio>
#include <list>

#include "common/convert.h"
#include "file/file_object.h"
#include "os_inspection/byte_search.h"
#include "os_inspection/folder_files.h"
#include "os_inspection/names.h"
#include "os_inspection/text_lines.h"

namespace qzv {
namespace {

// Keeps the whole boot.ini as one string and edits it in place, leaving the lines it does not
// touch as they were. The parser loads the text once from its store; iterators and entries find
// their lines through position records that the parser owns and shifts with every edit. Setters
// change the string first and then hand all of it back to the store. Entries and iterators hold a
// reference to their parser, so it must outlive them. The factories at the end build the store and
// the parser over it.
const char kBootLoader[] = "boot loader";
const char kOperatingSystems[] = "operating systems";
const char kDefaultKey[] = "default";
const char kTimeoutKey[] = "timeout";
const char kSavedDefaultKey[] = "corvanedefault";
const char kSavedTimeoutKey[] = "corvanetimeout";
const char16_t kBootIniName[] = u"boot.ini";
const char16_t kLoaderName[] = u"ntldr";
constexpr uint32_t kFirstHardDisk = 0x80;

// ---- the folder store ------------------------------------------------------------

class folder_store : public bootini_store {
public:
    explicit folder_store(std::unique_ptr<rio_dir> folder) : folder_(std::move(folder)) {}

    bool Read(std::string& text) override { return read_whole_file(*folder_, kBootIniName, text); }

    bool ReadLoader(std::string& bytes) override { return read_whole_file(*folder_, kLoaderName, bytes); }

    // Overwrites the file from its first byte. When boot.ini has no entry in the folder, the call
    // ends before any attribute or byte is changed.
    bool Write(const std::string& text) override {
        std::unique_ptr<i_dir::iterator> entry(folder_->iterate_name(kBootIniName));
        if (!entry || entry->failed()) {
            folder_->clear_error();
            return false;
        }
        // Taken before the attributes are cleared below, since this value is the only record of
        // what has to be set back.
        const uint32_t attributes = entry->attributes();
        entry.reset();
        // Read-only, hidden and system files are written with their
        // attributes cleared; they are set back whatever happens.
        folder_->set_attributes(kBootIniName, 0);
        folder_->clear_error();
        bool written = false;
        std::unique_ptr<rio_file> file(folder_->open_file_for_update(kBootIniName, false));
        if (file) {
            file->seek_begin(0);
            uint32_t done = 0;
            if (file->ok()) file->write(text.data(), uint32_t(text.size()), &done);
            // A shorter text must not leave the tail of the longer old one.
            if (file->ok() && done == text.size()) file->set_end(text.size());
            if (file->ok()) file->flush();
            // A short write counts as a failure even when the file reports no error, and so does
            // an error raised by the flush.
            written = file->ok() && done == text.size();
            // The file is closed first, so that the attributes are set back on a file this method
            // no longer holds open.
            file.reset();
        }
        folder_->clear_error();
        if (attributes != 0xFFFFFFFF) folder_->set_attributes(kBootIniName, attributes);
        folder_->clear_error();
        return written;
    }

private:
    std::unique_ptr<rio_dir> folder_;
};

// ---- the parser --------------------------------------------------------------------

// A line of the parser's text, kept correct through edits.
struct line_record {
    size_t end = 0;     // after the line's line end
    size_t start = 0;
};

class bootini_entry_impl;

class bootini_parser_impl : public nt_boot_parser {
public:
    // An unreadable file leaves an empty text and no error: walks then find no heading, and
    // setters find no line to change, so nothing is written over the file.
    explicit bootini_parser_impl(std::unique_ptr<bootini_store> store) : store_(std::move(store)) {
        if (!store_->Read(text_)) text_.clear();
    }

    // nt_boot_parser
    std::unique_ptr<nt_boot_entry> GetDefaultEntry() override;
    bool SetDefaultEntry(const nt_boot_entry& entry) override;
    bool SetDefaultEntrySaved(const nt_boot_entry& entry) override;
    bool SetBootOnceEntry(const nt_boot_entry&) override { return false; }
    bool RestoreDefaultEntry() override { return RestoreSaved(kDefaultKey, kSavedDefaultKey); }
    bool SetTimeout(uint32_t seconds) override;
    bool SetTimeoutSaved(uint32_t seconds) override;
    bool RestoreTimeout() override { return RestoreSaved(kTimeoutKey, kSavedTimeoutKey); }
    std::unique_ptr<nt_boot_iterator> CreateIterator() override;
    int GetNumberingConvention() override;

    const std::string& Text() const { return text_; }
    // The pointer stays good for the parser's life, because the list only ever grows. Each
    // iterator and each GetEntry call adds one record.
    line_record* AddRecord(const line_record& record) {
        records_.push_back(record);
        return &records_.back();
    }
    bool HasRecord(const line_record* record) const {
        for (const line_record& r : records_)
            if (&r == record) return true;
        return false;
    }
    // Replaces [position, position + removed) by `inserted` and moves every
    // record that lies after the edit.
    void Replace(size_t position, size_t removed, const std::string& inserted);
    bool WriteBack() { return store_->Write(text_); }

    // Section "boot loader" value of `key`; false when absent.
    bool GetValue(const char* key, std::string& value) const;
    // Sets the value of every line of `key`; the number of lines changed.
    int SetValue(const char* key, const std::string& value);

private:
    // A key line as it stood when SectionLines ran. Its positions hold only until the text is
    // edited at or before them, which is why the editing methods go through such lines backwards.
    struct keyed_line {
        text_line line;
        std::string key;
        std::string value;
        size_t keyStart = 0;   // in the line
    };
    // The key lines of a section, in order (comments left out).
    std::vector<keyed_line> SectionLines(const char* section, const char* key) const;
    int RemoveKey(const char* key);
    bool CopyKeyLine(const char* key, const char* newKey);
    int RenameKey(const char* key, const char* newKey);
    bool SaveAndSet(const char* key, const char* savedKey);
    bool RestoreSaved(const char* key, const char* savedKey);

    std::unique_ptr<bootini_store> store_;
    std::string text_;
    std::list<line_record> records_;   // stable addresses; never removed
};

// ---- entries -------------------------------------------------------------------------

class bootini_entry_impl : public nt_boot_entry {
public:
    // Takes the line apart once. From multi(0)disk(0)rdisk(0)partition(1)\WINDOWS="Windows"
    // /fastdetect come the path in lower case, the title Windows, and the offset just behind the
    // last quote, where the options begin. When the line cannot be read, all three stay empty or
    // zero.
    bootini_entry_impl(bootini_parser_impl& parser, line_record* record) : parser_(parser), record_(record) {
        const std::string& text = parser.Text();
        text_line line;
        if (!read_line(text, record->start, line)) return;
        const std::string content = text.substr(line.start, line.contentEnd - line.start);
        std::string key, value;
        split_key_line(content, key, value);
        path_ = lower_8bit(key);
        const size_t open = value.find('"');
        const size_t close = open == std::string::npos ? std::string::npos : value.find('"', open + 1);
        // Without a closing quote the whole value serves as the title, so an unquoted line still
        // has a description.
        title_ = widen(close == std::string::npos ? value : value.substr(open + 1, close - open - 1));
        const size_t lastQuote = content.rfind('"');
        // Counted from the line's start, not the text's, so edits on earlier lines do not spoil
        // it. A line without quotes has no separate options, and the offset is then its full
        // length.
        optionsOffset_ = lastQuote == std::string::npos ? content.size() : lastQuote + 1;
    }

    std::u16string GetDescription() const override { return title_; }

    // The number in rdisk counts from the first hard disk, so rdisk(1) gives 0x81.
    bool GetOsBiosDisk(uint32_t& out) const override {
        uint64_t value;
        if (!Component("rdisk", 10, value)) return false;
        out = uint32_t(kFirstHardDisk + value);
        return true;
    }
    // rdisk counts hard disks from 0x80: a smaller number has no rdisk form.
    bool SetOsBiosDisk(uint32_t value) override {
        if (value < kFirstHardDisk) return false;
        return SetComponent("rdisk", Decimal(value - kFirstHardDisk));
    }
    // A line holds one device path, which the Os methods read and write. It has no field for a
    // separate loader place or for a partition's start sector, so those getters and setters report
    // false and leave their argument alone.
    bool GetLoaderBiosDisk(uint32_t&) const override { return false; }
    bool SetLoaderBiosDisk(uint32_t) override { return false; }
    bool GetOsDiskSignature(uint32_t& out) const override {
        uint64_t value;
        if (!Component("signature", 16, value)) return false;
        out = uint32_t(value);
        return true;
    }
    bool SetOsDiskSignature(uint32_t value) override {
        char hex[16];
        // Padded to eight digits, so 0x1A2B is written as 00001A2B; eight digits and the
        // terminator fit the buffer. The getter reads the field back in base 16.
        std::snprintf(hex, sizeof(hex), "%08" PRIX32, value);
        return SetComponent("signature", hex);
    }
    bool GetLoaderDiskSignature(uint32_t&) const override { return false; }
    bool SetLoaderDiskSignature(uint32_t) override { return false; }
    bool GetOsPartitionStart(uint64_t&) const override { return false; }
    bool SetOsPartitionStart(uint64_t) override { return false; }
    bool GetLoaderPartitionStart(uint64_t&) const override { return false; }
    bool SetLoaderPartitionStart(uint64_t) override { return false; }
    bool GetOsPartitionNumber(uint32_t& out) const override {
        uint64_t value;
        if (!Component("partition", 10, value)) return false;
        out = uint32_t(value);
        return true;
    }
    bool SetOsPartitionNumber(uint32_t value) override { return SetComponent("partition", Decimal(value)); }
    bool GetLoaderPartitionNumber(uint32_t&) const override { return false; }
    bool SetLoaderPartitionNumber(uint32_t) override { return false; }

    std::string GetLoaderPath() const override { return path_; }

    // For a device path this is the part behind the first backslash, in lower case:
    // multi(0)disk(0)rdisk(0)partition(1)\windows gives windows, and a path without a backslash
    // gives an empty name. Other entries return their whole path.
    std::u16string GetSystemRoot() const override {
        if (!IsNtLoaderEntry()) return widen(path_);
        const size_t slash = path_.find('\\');
        return slash == std::string::npos ? std::u16string() : widen(path_.substr(slash + 1));
    }

    std::u16string GetBootSectorFile() const override {
        if (!IsDosPathEntry()) return std::u16string();
        std::u16string file = widen(path_);
        if (!file.empty() && file.back() == u'\\') file += u"bootsect.dos";
        return file;
    }

    // Two forms count: a multi field that holds a decimal number, or a signature path that also
    // has its disk, rdisk and partition fields. In the second form only the presence of the fields
    // is checked, not their numbers.
    bool IsNtLoaderEntry() const override {
        uint64_t ignored;
        if (Component("multi", 10, ignored)) return true;
        return HasComponent("signature") && HasComponent("disk") && HasComponent("rdisk") &&
               HasComponent("partition");
    }
    bool IsLegacyLoaderEntry() const override { return false; }
    bool IsDosPathEntry() const override { return path_.size() > 2 && path_[1] == ':' && path_[2] == '\\'; }

private:
    static std::string Decimal(uint32_t value) { return std::to_string(value); }

    // The text between "name(" and the next ")": present when the first
    // occurrence of the name is followed by '(' and a ')' follows later.
    bool ComponentSpan(const char* name, size_t& from, size_t& to) const {
        const size_t at = path_.find(name);
        if (at == std::string::npos) return false;
        const size_t open = at + std::char_traits<char>::length(name);
        if (open >= path_.size() || path_[open] != '(') return false;
        const size_t close = path_.find(')', open + 1);
        if (close == std::string::npos) return false;
        from = open + 1;
        to = close;
        return true;
    }
    bool HasComponent(const char* name) const {
        size_t from, to;
        return ComponentSpan(name, from, to);
    }
    bool Component(const char* name, unsigned base, uint64_t& value) const {
        size_t from, to;
        if (!ComponentSpan(name, from, to)) return false;
        const std::string field = path_.substr(from, to - from);
        value = 0;
        return Common::ParseNumber(value, field.c_str(), base);
    }

    // Changes one field of the path in memory, then the entry's line in the text. The field must
    // already exist; none is added to a path that lacks it.
    bool SetComponent(const char* name, const std::string& value) {
        size_t from, to;
        if (!ComponentSpan(name, from, to)) return false;
        std::string defaultPath;
        // Must be asked before the path changes, since the default is tied to its entry only by
        // equal path text. Were the default line not updated as well, it would name a path that no
        // entry has, and GetDefaultEntry would find nothing.
        const bool wasDefault = parser_.GetValue(kDefaultKey, defaultPath) && equal_nocase_8bit(defaultPath, path_);
        path_.replace(from, to - from, value);
        const bool written = RewriteLine();
        if (wasDefault) parser_.SetDefaultEntry(*this);
        return written;
    }

    // The line becomes path="title" followed by the options it had.
    bool RewriteLine() {
        // The record gives the line's present start, which may have moved since the entry was made
        // through edits elsewhere.
        if (!parser_.HasRecord(record_)) return false;
        const std::string fresh = path_ + "=\"" + narrow(title_) + "\"";
        parser_.Replace(record_->start, optionsOffset_, fresh);
        // The options now follow the new closing quote directly. Without this update a second
        // change of the same entry would replace too much or too little of the line.
        optionsOffset_ = fresh.size();
        return parser_.WriteBack();
    }

    bootini_parser_impl& parser_;
    line_record* record_;
    std::string path_;
    std::u16string title_;
    size_t optionsOffset_ = 0;
};

// ---- the walk over "operating systems" --------------------------------------------------

class bootini_iterator_impl : public nt_boot_iterator {
public:
    // Looks for the first "operating systems" heading and steps to the first line below it.
    // Without such a heading the iterator is never valid.
    explicit bootini_iterator_impl(bootini_parser_impl& parser) : parser_(parser) {
        // The cursor is a record of the parser so that edits made during the
        // walk keep it on its line.
        cursor_ = parser_.AddRecord(line_record{});
        const std::string& text = parser_.Text();
        text_line line;
        size_t position = 0;
        while (read_line(text, position, line)) {
            position = line.next;
            const std::string content = text.substr(line.start, line.contentEnd - line.start);
            if (classify_line(content) == line_kind::kHeading &&
                equal_nocase_8bit(heading_name(content), kOperatingSystems)) {
                // An empty stretch right behind the heading, so that Advance, which reads on from
                // the end of the current line, starts with the section's first line.
                cursor_->start = cursor_->end = line.next;
                valid_ = true;
                Advance();
                return;
            }
        }
    }

    void Reset() override {}
    void Next() override {
        if (valid_) Advance();
    }
    bool IsValid() const override { return valid_; }
    std::unique_ptr<nt_boot_entry> GetEntry() override {
        if (!valid_) return nullptr;
        // The entry gets its own copy of the record. Sharing the cursor would drag the entry on to
        // another line at the next step of the walk.
        line_record* record = parser_.AddRecord(*cursor_);
        return std::make_unique<bootini_entry_impl>(parser_, record);
    }

private:
    // Moves to the next line that is not a comment; a heading or the end of
    // the text ends the walk.
    void Advance() {
        const std::string& text = parser_.Text();
        text_line line;
        size_t position = cursor_->end;
        while (read_line(text, position, line)) {
            position = line.next;
            const std::string content = text.substr(line.start, line.contentEnd - line.start);
            const line_kind kind = classify_line(content);
            if (kind == line_kind::kComment) continue;
            if (kind == line_kind::kHeading) break;
            cursor_->start = line.start;
            cursor_->end = line.next;
            return;
        }
        valid_ = false;
    }

    bootini_parser_impl& parser_;
    line_record* cursor_ = nullptr;
    bool valid_ = false;
};

// ---- parser operations --------------------------------------------------------------------

std::vector<bootini_parser_impl::keyed_line> bootini_parser_impl::SectionLines(const char* section,
                                                                              const char* key) const {
    std::vector<keyed_line> lines;
    text_line line;
    size_t position = 0;
    bool inside = false;
    while (read_line(text_, position, line)) {
        position = line.next;
        const std::string content = text_.substr(line.start, line.contentEnd - line.start);
        const line_kind kind = classify_line(content);
        if (kind == line_kind::kHeading) {
            if (inside) break;
            inside = equal_nocase_8bit(heading_name(content), section);
            continue;
        }
        if (!inside || kind == line_kind::kComment) continue;
        keyed_line keyed;
        keyed.line = line;
        split_key_line(content, keyed.key, keyed.value, &keyed.keyStart);
        if (equal_nocase_8bit(keyed.key, key)) lines.push_back(keyed);
    }
    return lines;
}

// The only place where the text changes after loading, so that no record misses an edit. Removing
// 20 bytes at 40 moves a record at 100 to 80, one at 60 to 40, and one at 55, inside the stretch,
// to 40 as well.
void bootini_parser_impl::Replace(size_t position, size_t removed, const std::string& inserted) {
    text_.replace(position, removed, inserted);
    const long delta = long(inserted.size()) - long(removed);
    // A pure insertion at a line's start pushes that line on; a replacement
    // that starts at a line's start keeps the line's start.  Positions inside
    // a removed stretch fall back to its start.
    auto moved = [&](size_t at) {
        const long shifted = long(at) + delta;
        return shifted < long(position) ? position : size_t(shifted);
    };
    for (line_record& record : records_) {
        if (record.start > position || (removed == 0 && record.start == position)) record.start = moved(record.start);
        // An end that equals the edit position stays, so text inserted right behind a line does
        // not become part of it.
        if (record.end > position) record.end = moved(record.end);
    }
}

// With duplicate lines the first one counts, whereas SetValue changes them all.
bool bootini_parser_impl::GetValue(const char* key, std::string& value) const {
    const auto lines = SectionLines(kBootLoader, key);
    if (lines.empty()) return false;
    value = lines.front().value;
    return true;
}

// Replaces just the value's own bytes, so spaces around it stay: timeout=30 set to 5 has its
// equals sign at 7 and its value at 8, and two bytes give way to one. Lines that already hold
// exactly this value are not counted, so zero can also mean that nothing needed changing.
int bootini_parser_impl::SetValue(const char* key, const std::string& value) {
    int changed = 0;
    // Lines are handled from the last one up so that earlier positions stay
    // valid after each edit.
    auto lines = SectionLines(kBootLoader, key);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const text_line& line = it->line;
        const size_t equals = text_.find('=', line.start);
        if (equals == std::string::npos || equals >= line.contentEnd) continue;   // a key line without a value
        if (it->value == value) continue;
        size_t at, length;
        if (it->value.empty()) {
            // There is no old value to search for, so the new one goes at the end of the line,
            // before its line end.
            at = line.contentEnd;
            length = 0;
        } else {
            // The search starts at the equals sign so that the same characters in the key are not
            // hit. A match that runs past the line's end would belong to another line and is
            // refused.
            const long found = find_nocase_from(text_, equals, it->value);
            if (found < 0 || size_t(found) + it->value.size() > line.contentEnd) continue;
            at = size_t(found);
            length = it->value.size();
        }
        Replace(at, length, value);
        ++changed;
    }
    return changed;
}

// Takes each line out together with its line end, so no blank line remains. The caller has to
// write the text back.
int bootini_parser_impl::RemoveKey(const char* key) {
    auto lines = SectionLines(kBootLoader, key);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) Replace(it->line.start, it->line.next - it->line.start, "");
    return int(lines.size());
}

// Puts a copy of the key's first line right below it under the new key, with the rest of the line
// unchanged: timeout=30 is followed by corvanetimeout=30.
bool bootini_parser_impl::CopyKeyLine(const char* key, const char* newKey) {
    const auto lines = SectionLines(kBootLoader, key);
    if (lines.empty()) return false;
    const text_line& line = lines.front().line;
    std::string copy = text_.substr(line.start, line.next - line.start);
    const long found = find_nocase_from(copy, 0, key);
    if (found < 0) return false;
    copy.replace(size_t(found), std::char_traits<char>::length(key), newKey);
    if (line.next == line.contentEnd) {
        // The last line of a text without a line end: the copy goes on a
        // line of its own.
        Replace(line.next, 0, "\r\n" + copy);
    } else {
        Replace(line.next, 0, copy);
    }
    return true;
}

int bootini_parser_impl::RenameKey(const char* key, const char* newKey) {
    auto lines = SectionLines(kBootLoader, key);
    int changed = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const size_t keyAt = it->line.start + it->keyStart;
        // The old key's length fits because SectionLines returns only lines whose key equals it
        // apart from case. The stored key start is used, so leading spaces stay.
        Replace(keyAt, std::char_traits<char>::length(key), newKey);
        ++changed;
    }
    return changed;
}

// Joins the two sections by path text, without regard to case; of several entries with the same
// path the first is returned. The entry has its own record and stays usable after the local
// iterator is gone.
std::unique_ptr<nt_boot_entry> bootini_parser_impl::GetDefaultEntry() {
    std::string wanted;
    if (!GetValue(kDefaultKey, wanted)) return nullptr;
    std::unique_ptr<nt_boot_iterator> it = CreateIterator();
    for (; it->IsValid(); it->Next()) {
        std::unique_ptr<nt_boot_entry> entry = it->GetEntry();
        if (entry && equal_nocase_8bit(entry->GetLoaderPath(), wanted)) return entry;
    }
    return nullptr;
}

// False, with no write, when no default line changed: there is none with a value, or each already
// holds this very path.
bool bootini_parser_impl::SetDefaultEntry(const nt_boot_entry& entry) {
    if (SetValue(kDefaultKey, entry.GetLoaderPath()) == 0) return false;
    return WriteBack();
}

bool bootini_parser_impl::SetTimeout(uint32_t seconds) {
    if (SetValue(kTimeoutKey, std::to_string(seconds)) == 0) return false;
    return WriteBack();
}

// Replaces the saved copy of `key` by a copy of its first line; false when
// there is no such line (an older saved copy is gone all the same).
bool bootini_parser_impl::SaveAndSet(const char* key, const char* savedKey) {
    const bool removed = RemoveKey(savedKey) > 0;
    const bool copied = CopyKeyLine(key, savedKey);
    if (removed || copied) {
        const bool written = WriteBack();
        if (!written) return false;
    }
    return copied;
}

// Keeps one step of history: going from A to B saves A, and going on to C replaces that by B.
bool bootini_parser_impl::SetDefaultEntrySaved(const nt_boot_entry& entry) {
    if (!SaveAndSet(kDefaultKey, kSavedDefaultKey)) return false;
    return SetDefaultEntry(entry);
}

bool bootini_parser_impl::SetTimeoutSaved(uint32_t seconds) {
    if (!SaveAndSet(kTimeoutKey, kSavedTimeoutKey)) return false;
    return SetTimeout(seconds);
}

bool bootini_parser_impl::RestoreSaved(const char* key, const char* savedKey) {
    // Checked before anything is removed, so that without a saved copy the present line stays as
    // it is.
    if (SectionLines(kBootLoader, savedKey).empty()) return false;
    // The live lines have to go first. After the rename the restored line would carry the same
    // key, and this removal would take it out too.
    RemoveKey(key);
    const int renamed = RenameKey(savedKey, key);
    const bool written = WriteBack();
    return renamed > 0 && written;
}

std::unique_ptr<nt_boot_iterator> bootini_parser_impl::CreateIterator() {
    return std::make_unique<bootini_iterator_impl>(*this);
}

// Tells the convention by the major version in the loader's own text: for "OS Loader V4.01" the
// byte 11 places behind the match is 4. A loader that cannot be read, has no such text or ends
// right behind it gives kNumberingOther.
int bootini_parser_impl::GetNumberingConvention() {
    std::string loader;
    if (!store_->ReadLoader(loader)) return kNumberingOther;
    const long at = find_nocase(Common::Layout::ByteView(loader.data(), loader.size()), "OS Loader V");
    if (at < 0 || size_t(at) + 11 >= loader.size()) return kNumberingOther;
    switch (loader[size_t(at) + 11]) {
        case '3': return kNumberingNt3;
        case '4':
        case '5': return kNumberingNt4;
        default: return kNumberingOther;
    }
}

}  // namespace

std::unique_ptr<bootini_store> make_folder_bootini_store(rio_dir* root) {
    if (!root) return nullptr;
    {
        // Opened only to see whether boot.ini can be read; the block closes it again before the
        // store is built. On failure the folder's error is cleared, so the caller's folder is not
        // left in an error state.
        std::unique_ptr<i_file> probe(root->open_file(kBootIniName, true));
        if (!probe) {
            root->clear_error();
            return nullptr;
        }
    }
    // The store owns this second folder object and does not keep the caller's pointer.
    std::unique_ptr<rio_dir> own(root->open_dir(u"."));
    if (!own) {
        root->clear_error();
        return nullptr;
    }
    return std::make_unique<folder_store>(std::move(own));
}

std::unique_ptr<nt_boot_parser> create_bootini_parser(std::unique_ptr<bootini_store> store) {
    if (!store) return nullptr;
    return std::make_unique<bootini_parser_impl>(std::move(store));
}

std::unique_ptr<nt_boot_parser> create_bootini_parser(rio_dir* root) {
    return create_bootini_parser(make_folder_bootini_store(root));
}

}  // namespace qzv
