// An XML document: one owned root node.  Loaded from text XML (UTF-8) or
// binary XML ("BXML"), saved as either.
#pragma once

#include <cstdint>
#include <memory>

#include "config/xml/xml_node.h"

class i_file;
class o_file;

class xml_document {
public:
    // Flags of save().
    enum : unsigned {
        kIndent = 1,        // indent the element tree
        kByteOrderMark = 2, // write EF BB BF first
        kNoHeader = 4,      // omit the XML declaration
        kBinary = 8,        // write binary XML; the other flags are ignored
    };
    // Nesting deeper than this is refused by the readers.
    static constexpr unsigned kMaxDepth = 256;

    xml_node* root() const { return root_.get(); }
    // Takes ownership; the old root is destroyed.
    void set_root(xml_node* root) { root_.reset(root); }
    xml_node* release_root() { return root_.release(); }
    void clear() { root_.reset(); }

    // Empties the document and reads `input`: binary XML when it starts with
    // the magic "BXML", otherwise text XML.  `line` and `column` (both from 1)
    // tell where reading stopped, also on success.  A failed load may leave
    // a partial tree.
    bool load(i_file& input, int* line, int* column);
    // Writes the document (nothing when it has no root), then flushes.
    // Failures are left in the output's state.
    void save(o_file& output, unsigned flags) const;

private:
    std::unique_ptr<xml_node> root_;
};

// Binary XML version 1 of the tree under `root`; false when the output failed
// or the tree cannot be written faithfully (an element with more than 255
// attributes, recorded on the output as a write error).
bool binary_xml_write(const xml_node& root, o_file& output);
// Reads binary XML after the magic into `document`.
bool binary_xml_read(xml_document& document, i_file& input);
