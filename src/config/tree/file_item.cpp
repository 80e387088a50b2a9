/*
 * Keeps one configuration file in memory as an XML tree and writes it back by a three-way merge.
 * Opening reads the file twice under a shared lock, giving one tree that is edited through TagItem
 * and one that stays as it was read. Edits raise a change flag. Flush, which the destructor also
 * runs, acts only when that flag is set: it reopens the file under an exclusive lock, reads it
 * again and merges the three trees by element name before writing.
 */
#include "config/tree/file_item.h"

#include <map>
#include <string>

#include "common/log_text.h"
#include "config/archive/file_streams.h"
#include "config/xml/xml_document.h"

#define WZT_SOURCE_ID 0x4B1E0B04

namespace Common::ConfigTree {

namespace {

constexpr unsigned kSaveFlags = xml_document::kIndent | xml_document::kByteOrderMark;

// Collects what is written into memory, so a file's new text is complete
// before the file is touched.
class buffer_output : public o_file {
public:
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        bytes.append(static_cast<const char*>(buffer), length);
        *done = length;
    }
    std::string bytes;
};

// Yields the root element as a tree the caller owns, or null when the file cannot be read, does
// not parse or has no root. The rewind lets one open file be read again from its start. Null is a
// normal answer: the constructor then makes a new root, and the merge takes it as a side without
// elements.
std::unique_ptr<xml_node> ReadDocument(i_file& file) {
    sized_file* sized = dynamic_cast<sized_file*>(&file);
    if (sized) sized->rewind();
    if (file.failed()) {
        DropError(file.take_error());   // an unreadable file counts as empty
        return nullptr;
    }
    xml_document document;
    int line = 0;
    int column = 0;
    if (!document.load(file, &line, &column) || !document.root()) {
        DropError(file.take_error());   // as above
        return nullptr;
    }
    return std::unique_ptr<xml_node>(document.release_root());
}

// Takes ownership of the file and passes it on only once its first byte is locked. On an error the
// file is deleted and out is left alone.
template <typename File>
Error Locked(File* file, rio_dir& directory, bool exclusive, std::unique_ptr<File>& out) {
    if (!file || directory.failed()) {
        delete file;
        Error error = directory.take_error();
        // The directory may hold no error although no file came back; the caller must still see a
        // failure.
        return error.Code() ? error : Error(WZT_SITE(1), kErrorOpenFailed);
    }
    std::unique_ptr<File> owned(file);
    // Settled at compile time, because a file type without writing need not have lock_exclusive;
    // for such a type the exclusive argument has no effect.
    if constexpr (std::is_base_of_v<ro_file, File>) {
        if (exclusive) owned->lock_exclusive(0, 1, true);
        else owned->lock_shared(0, 1, true);
    } else {
        owned->lock_shared(0, 1, true);
    }
    if (owned->failed()) return owned->take_error();
    out = std::move(owned);
    return Error();
}

std::unique_ptr<xml_node> NewRoot(const std::u16string& name) {
    auto root = std::make_unique<xml_node>("registry");
    root->set_attribute("name", name);
    return root;
}

}  // namespace

// ---- accessor -------------------------------------------------------------------------

Error CommonFileAccessor::OpenRead(std::unique_ptr<ri_file>& file) {
    file.reset();
    i_file* input = directory_->open_file(name_.c_str(), true);
    ri_file* random = dynamic_cast<ri_file*>(input);
    // A null input passes this test and reaches Locked, which turns it into an error.
    if (input && !random) {
        delete input;
        return Error(WZT_SITE(2), kErrorNotSupported);
    }
    return Locked(random, *directory_, false, file);
}

Error CommonFileAccessor::OpenUpdate(std::unique_ptr<rio_file>& file) {
    file.reset();
    return Locked(directory_->open_file_for_update(name_.c_str(), true), *directory_, true, file);
}

Error CommonFileAccessor::Create(std::unique_ptr<rio_file>& file) {
    file.reset();
    return Locked(directory_->create_file(name_.c_str(), true, nullptr), *directory_, true, file);
}

// ---- the file item --------------------------------------------------------------------

FileItem::FileItem(std::unique_ptr<FileAccessor> accessor, std::u16string name)
    : name_(std::move(name)), accessor_(std::move(accessor)) {
    std::unique_ptr<ri_file> file;
    Error error = accessor_->OpenRead(file);
    if (!error.Code() && file) {
        current_ = ReadDocument(*file);
        // Read again instead of sharing the tree: current_ is edited in place, while base_ must
        // stay as read so the merge can tell what was added or removed here.
        base_ = ReadDocument(*file);
    } else {
        DropError(error);   // a missing or unreadable file starts the key empty
    }
    if (!current_) {
        current_ = NewRoot(name_);
        // A new tree counts as changed, so the file is written on release even if nothing is ever
        // set.
        changed_ = true;
    }
    element_ = std::make_unique<TagItem>(current_.get(), changed_);
}   // the file closes here, ending the shared lock

FileItem::~FileItem() {
    Error error = Flush();
    if (error.Code()) LogError(kLogError, error);   // a release cannot report otherwise
}

Error FileItem::Flush() {
    if (discarded_ || !changed_) return Error();
    std::unique_ptr<rio_file> file;
    Error error = accessor_->OpenUpdate(file);
    if (error.Code() == kErrorNotFound) error = accessor_->Create(file);
    // An error return leaves changed_ set and base_ as it was, so a later Flush tries again.
    if (error.Code()) return error;
    // The exclusive lock lasts until the file closes on return, so another writer that takes the
    // lock cannot change the file between this read and the write.
    std::unique_ptr<xml_node> disk = ReadDocument(*file);
    std::unique_ptr<xml_node> merged = NewRoot(name_);
    MergeElements(base_.get(), current_.get(), disk.get(), *merged);
    // The new text is made whole before the file is emptied.
    xml_document document;
    // The document gets a copy, because merged itself is still needed as the new base_.
    document.set_root(new xml_node(*merged));
    buffer_output text;
    document.save(text, kSaveFlags);
    if (text.failed()) return text.take_error();
    // Reading has moved the position, so it goes back to the start before the old content is cut
    // off.
    file->rewind();
    file->set_end(0);
    if (file->failed()) return file->take_error();
    if (text.bytes.size() > 0xFFFFFFFFu) return Error(WZT_SITE(3), kErrorDiskFull);
    if (!cfg::write_exact(*file, text.bytes.data(), uint32_t(text.bytes.size()))) return file->take_error();
    file->flush();
    if (file->failed()) return file->take_error();
    // What was written is the base of the next write-back.
    base_ = std::move(merged);
    changed_ = false;
    return Error();
}

// ---- merge ----------------------------------------------------------------------------

namespace {

struct Sources {
    const xml_node* base = nullptr;
    const xml_node* mine = nullptr;
    const xml_node* disk = nullptr;
};

// Files each named child of one kind under its name, in the slot of one source. Run for all three
// sources over one map, it brings the versions of an element together; a source that lacks the
// name leaves its pointer null. Children without a name attribute are skipped and do not reach the
// merged file.
void Collect(const xml_node* parent, const char* kind, const xml_node* Sources::*slot,
             std::map<std::u16string, Sources>& out) {
    if (!parent) return;
    for (auto it = parent->children_begin(); it != parent->children_end(); ++it) {
        const xml_node* child = *it;
        if (child->name() != kind) continue;
        const std::u16string* name = child->find_attribute("name");
        if (!name) continue;
        out[*name].*slot = child;   // a later one of the same name wins
    }
}

// Null means the element is left out. With base {A, B}, mine {A, C} and disk {A, B, D}, B was
// removed here, C was added here and D is known only to the disk, so the result is {A, C, D}.
const xml_node* Choose(const Sources& s, bool values) {
    if (!s.base && s.mine) return s.mine;          // added here
    if (s.base && !s.mine) return nullptr;         // removed here
    if (values && s.base && s.mine && s.disk) return s.mine;
    return s.disk;                                 // as the file has it now
}

std::u16string FirstText(const xml_node& element) {
    return element.text_count() ? element.text(0) : std::u16string();
}

}  // namespace

void MergeElements(const xml_node* base, const xml_node* mine, const xml_node* disk, xml_node& out) {
    std::map<std::u16string, Sources> values;
    std::map<std::u16string, Sources> keys;
    Collect(base, "value", &Sources::base, values);
    Collect(mine, "value", &Sources::mine, values);
    Collect(disk, "value", &Sources::disk, values);
    Collect(base, "key", &Sources::base, keys);
    Collect(mine, "key", &Sources::mine, keys);
    Collect(disk, "key", &Sources::disk, keys);
    for (const auto& entry : values) {
        const xml_node* chosen = Choose(entry.second, true);
        if (!chosen) continue;
        auto* value = new xml_node("value");
        value->set_attribute("name", entry.first);
        value->set_attribute("type", chosen->get_attribute("type", std::u16string()));
        value->text(0) = FirstText(*chosen);
        out.append_child(value);
    }
    for (const auto& entry : keys) {
        // For a key the choice only decides whether it stays; its content is merged from the three
        // sources one level down. Leaving a key out drops its whole subtree.
        if (!Choose(entry.second, false)) continue;
        auto* key = new xml_node("key");
        key->set_attribute("name", entry.first);
        MergeElements(entry.second.base, entry.second.mine, entry.second.disk, *key);
        out.append_child(key);
    }
}

}  // namespace Common::ConfigTree
