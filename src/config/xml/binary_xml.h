// Binary XML ("BXML"): the compact file form of a document.  Names are stored
// once and referred to by number afterwards; lengths are variable-length
// integers.  Version 1 is written and read, version 2 only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/xml/xml_document.h"

// The file's fixed start: the magic, then the format version and a byte the
// reader ignores (the writer puts 1).  The root element follows.
struct binary_xml_header {
    char magic[4];      // "BXML"
    uint8_t version;    // 1 or 2
    uint8_t reserved;
};
static_assert(sizeof(binary_xml_header) == 6);
static_assert(offsetof(binary_xml_header, version) == 4);

// The part of the header behind the magic, which the document loader has
// already consumed when it hands the file to binary_xml_read.
struct binary_xml_version {
    uint8_t version;
    uint8_t reserved;
};
static_assert(sizeof(binary_xml_version) == sizeof(binary_xml_header) - offsetof(binary_xml_header, version));

enum : uint8_t {
    kBinaryXmlVersion1 = 1,   // written and read: counted attributes and segments
    kBinaryXmlVersion2 = 2,   // read only: zero-terminated lists, flagged contents
};

// The receiving side of a reader; every event does nothing by default.
class xml_reader_interface {
public:
    virtual ~xml_reader_interface() = default;
    virtual void begin_document() {}
    virtual void end_document() {}
    virtual void start_element(const std::string& name) {}
    virtual void end_element() {}
    virtual void attribute(const std::string& name, const std::u16string& value) {}
    virtual void text(const std::u16string& text) {}
    virtual void raw_bytes(const std::string& bytes) {}
};

// Builds an xml_document from the events.
class binary_reader : public xml_reader_interface {
public:
    explicit binary_reader(xml_document& document) : document_(document) {}
    // Reads the version and the following byte, then the root element from
    // `input` (positioned right after the magic).
    bool read(i_file& input);

    void begin_document() override { stack_.clear(); }
    void start_element(const std::string& name) override;
    void end_element() override;
    void attribute(const std::string& name, const std::u16string& value) override;
    void text(const std::u16string& text) override;

private:
    xml_document& document_;
    std::vector<xml_node*> stack_;
};

// What both versions share: the input, the receiver and the id-to-name table.
class xml_reader_core {
public:
    xml_reader_core(i_file& input, xml_reader_interface& receiver) : input_(input), receiver_(receiver) {}
    virtual ~xml_reader_core() = default;
    // Reads one element with everything in it; false at the end of a list
    // (version 2) or on failure.
    virtual bool read_element(unsigned depth) = 0;

protected:
    bool read_byte(uint8_t* value);
    // At most 5 bytes, and the value must fit 32 bits.
    bool read_varint(uint32_t* value);
    // Exactly `length` bytes, read in steps so that a length the input does
    // not hold fails without a large allocation.
    bool read_bytes(uint32_t length, std::string* out);
    // A name reference; `*id` is the id read, `*name` its name.
    bool read_name(uint32_t* id, const std::string** name);
    bool fail();
    bool ok() const;

    i_file& input_;
    xml_reader_interface& receiver_;
    std::unordered_map<uint32_t, std::string> names_;
};

class xml_reader_binary_old : public xml_reader_core {
public:
    using xml_reader_core::xml_reader_core;
    bool read_element(unsigned depth) override;

private:
    bool read_text(std::u16string* text);
};

class xml_reader_binary_new : public xml_reader_core {
public:
    using xml_reader_core::xml_reader_core;
    bool read_element(unsigned depth) override;

private:
    bool read_content();
};
