// One configuration file as a key of the configuration tree.
//
// The file is read when its key is opened and written back when the key is
// released (or flushed), merged with what other writers changed meanwhile:
// values and keys this key did not touch keep the file's state.  Reading
// holds a shared lock on the file's first byte, writing an exclusive one.
//
// Layout: text XML, UTF-8 with a byte-order mark, root element "registry"
// (attribute "name": the key's name); "value" elements (attributes "name"
// and "type", the text form as text) and "key" elements nested as the keys
// are; at each level the values first, then the keys, each ordered by name.
#pragma once

#include <memory>
#include <string>

#include "config/tree/config_node.h"
#include "config/tree/tag_item.h"
#include "config/xml/xml_node.h"
#include "file/file_object.h"

namespace Common::ConfigTree {

class FileAccessor {
public:
    virtual ~FileAccessor() = default;
    // An existing file for reading, under a shared lock of its first byte.
    virtual Error OpenRead(std::unique_ptr<ri_file>& file) = 0;
    // An existing file for reading and writing, under an exclusive lock.
    virtual Error OpenUpdate(std::unique_ptr<rio_file>& file) = 0;
    // A new (or emptied) file for reading and writing, under an exclusive lock.
    virtual Error Create(std::unique_ptr<rio_file>& file) = 0;
};

class CommonFileAccessor : public FileAccessor {
public:
    CommonFileAccessor(std::unique_ptr<rio_dir> directory, std::u16string name)
        : directory_(std::move(directory)), name_(std::move(name)) {}
    Error OpenRead(std::unique_ptr<ri_file>& file) override;
    Error OpenUpdate(std::unique_ptr<rio_file>& file) override;
    Error Create(std::unique_ptr<rio_file>& file) override;

private:
    std::unique_ptr<rio_dir> directory_;
    std::u16string name_;
};

class FileItem : public Item {
public:
    FileItem(std::unique_ptr<FileAccessor> accessor, std::u16string name);
    ~FileItem() override;

    std::unique_ptr<ItemIterator> GetChildren() override { return element_->GetChildren(); }
    std::unique_ptr<ItemProps> GetProps() override { return element_->GetProps(); }
    void Discard() override { discarded_ = true; }
    Error CreateChild(ItemKind kind, const std::u16string& name, std::unique_ptr<Item>& child) override {
        return element_->CreateChild(kind, name, child);
    }
    // Writes the file back when it has changes; the text is made whole
    // before the file is emptied.
    Error Flush() override;

private:
    std::u16string name_;
    std::unique_ptr<FileAccessor> accessor_;
    std::unique_ptr<xml_node> base_;
    std::unique_ptr<xml_node> current_;
    std::unique_ptr<TagItem> element_;
    bool discarded_ = false;
    bool changed_ = false;
};

// The three-way merge of a file's elements: what this writer read (base),
// what it holds now (mine) and what the file holds now (disk), each may be
// null, into `out`.
void MergeElements(const xml_node* base, const xml_node* mine, const xml_node* disk, xml_node& out);

}  // namespace Common::ConfigTree
