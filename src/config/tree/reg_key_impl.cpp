/*
 * Presents the nodes of the configuration tree as registry keys and values. A key operation either
 * walks a path with Find, which ends on an iterator standing at the wanted child, or asks its node
 * to find or create a direct child; the node reached is then wrapped in a new key or value object.
 * Values are stored as a type name and a quoted text: ValueTextForm makes the text form, Set adds
 * the quotation marks, and Get undoes both.
 */
#include "config/tree/reg_key_impl.h"

#include <limits>
#include <sstream>

#include "common/convert.h"
#include "common/text.h"
#include "config/xml/xml_node.h"

#define WZT_SOURCE_ID 0x4B1E0B03

namespace Common::ConfigTree {

namespace {

// Works on its own copy, so the caller's name keeps its case; Find compares two such copies to
// ignore case.
std::u16string UpperCopy(std::u16string text) {
    ToUpperCase(text);
    return text;
}

// Builds the digits from the last one forwards: 305 gives 5, then 05, then 305. The loop tests at
// its end so that 0 still yields one digit.
std::u16string Decimal(uint64_t number) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), char16_t(u'0' + number % 10));
        number /= 10;
    } while (number);
    return digits;
}

// A decimal number read the way a standard stream extraction reads it
// (leading white space skipped), which must use the whole text.
template <typename Number>
bool ParseNumber(const std::u16string& text, Number& out) {
    std::string narrow;
    for (char16_t c : text) {
        // Refused before narrowing, which would turn a character outside ASCII into some other
        // one.
        if (c > 0x7F) return false;
        narrow.push_back(char(c));
    }
    std::istringstream in(narrow);
    unsigned long long value = 0;
    // Fails on a text without a number and on a number too large for unsigned long long.
    if (!(in >> value)) return false;
    // The text must end right after the digits: "12" passes, "12x" and "12 " do not.
    if (in.peek() != std::char_traits<char>::eof()) return false;
    // A stream extraction of an unsigned number takes "-1" too; only digits
    // count here.
    if (narrow.find('-') != std::string::npos) return false;
    // Keeps the cast below from cutting the number: 4294967296 is accepted for a Tqword but
    // refused for a Tdword.
    if (value > std::numeric_limits<Number>::max()) return false;
    out = Number(value);
    return true;
}

// Shows only the values or only the keys of a node whose children come mixed. Between calls items_
// stands either on a child of the wanted kind or past the end; the constructor and Next restore
// this with Skip, so IsValid can simply pass the question on.
template <typename Wrapped, typename Made>
class KindIterator : public Wrapped {
public:
    KindIterator(std::unique_ptr<NodeIterator> items, bool values) : items_(std::move(items)), values_(values) {
        Skip();
    }
    void Next() override {
        items_->Next();
        Skip();
    }
    bool IsValid() override { return items_->IsValid(); }

protected:
    // The object made shares ownership of the node, so it stays usable after the iterator has
    // moved on or is gone.
    std::unique_ptr<Made> OpenCurrent() {
        std::shared_ptr<Node> node;
        Error error = items_->Open(node);
        if (error.Code()) {
            DropError(error);   // iterators report nothing: the entry shows as none
            return nullptr;
        }
        return std::make_unique<Made>(std::move(node));
    }

private:
    void Skip() {
        while (items_->IsValid() && items_->IsValue() != values_) items_->Next();
    }
    std::unique_ptr<NodeIterator> items_;
    bool values_;
};

class ValueIteratorImpl : public KindIterator<RegKey::ValueIterator, RegValueImpl> {
public:
    explicit ValueIteratorImpl(std::unique_ptr<NodeIterator> items) : KindIterator(std::move(items), true) {}
    std::unique_ptr<RegValue> GetValue() override { return OpenCurrent(); }
};

class KeyIteratorImpl : public KindIterator<RegKey::KeyIterator, RegKeyImpl> {
public:
    explicit KeyIteratorImpl(std::unique_ptr<NodeIterator> items) : KindIterator(std::move(items), false) {}
    std::unique_ptr<RegKey> GetKey() override { return OpenCurrent(); }
};

}  // namespace

// ---- keys -----------------------------------------------------------------------------

Error RegKeyImpl::GetName(std::u16string& name) {
    name = node_->Name();
    return Error();
}

std::unique_ptr<RegKey::ValueIterator> RegKeyImpl::GetValues() {
    std::unique_ptr<NodeIterator> items = node_->GetChildren();
    // Children that cannot be listed give a null iterator, not an empty one, so callers have to
    // test for it.
    if (!items) return nullptr;
    return std::make_unique<ValueIteratorImpl>(std::move(items));
}

std::unique_ptr<RegKey::KeyIterator> RegKeyImpl::GetKeys() {
    std::unique_ptr<NodeIterator> items = node_->GetChildren();
    if (!items) return nullptr;
    return std::make_unique<KeyIteratorImpl>(std::move(items));
}

// Walks the path one component at a time. For "net\proxy" the first round has head "net" and rest
// "proxy", so the key net is opened and becomes current; the second has head "proxy" and an empty
// rest, so the iterator standing on proxy is returned without opening it. The caller can then open
// or remove that child. Null means not found.
std::unique_ptr<NodeIterator> RegKeyImpl::Find(ItemKind kind, const std::u16string& path) {
    std::shared_ptr<Node> current = node_;
    std::u16string rest = path;
    while (true) {
        const size_t separator = rest.find(u'\\');
        const std::u16string head = rest.substr(0, separator);
        rest = separator == std::u16string::npos ? std::u16string() : rest.substr(separator + 1);
        // One trailing separator also leaves rest empty, so "net\" finds the same child as "net".
        const bool last = rest.empty();
        // Values are looked up in this key alone, so a value name that continues after a separator
        // is not found.
        if (kind == kValueItem && !last) return nullptr;
        std::unique_ptr<NodeIterator> items = current->GetChildren();
        if (!items) return nullptr;
        // Components before the last one must be keys; a value of the same name is passed over.
        const bool want_value = last && kind == kValueItem;
        const std::u16string wanted = UpperCopy(head);
        while (items->IsValid() && (items->IsValue() != want_value || UpperCopy(items->GetName()) != wanted))
            items->Next();
        if (!items->IsValid()) return nullptr;
        if (last) return items;
        std::shared_ptr<Node> next;
        Error error = items->Open(next);
        if (error.Code() || !next) {
            DropError(error);   // an entry that does not open is not found
            return nullptr;
        }
        current = std::move(next);
    }
}

Error RegKeyImpl::GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
    std::shared_ptr<Node> node;
    bool existed = false;
    Error error = node_->FindOrCreate(kValueItem, name, node, existed);
    if (error.Code()) return error;
    std::unique_ptr<NodeProps> props = node->GetProps();
    if (!props) return TreeError(1, kErrorValueUnreadable);
    // Only a value made by this call gets a type and a text. Without a known type, Get would
    // answer kErrorBadValueType.
    if (!existed) {
        props->SetAttribute(u"type", u"TString");
        props->SetText(u"");
    }
    // Ends the lock on the node before the value is handed out.
    props.reset();
    value = std::make_unique<RegValueImpl>(std::move(node));
    return Error();
}

Error RegKeyImpl::FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
    std::unique_ptr<NodeIterator> found = Find(kValueItem, name);
    if (!found) return TreeError(2, kErrorValueNotFound);
    std::shared_ptr<Node> node;
    Error error = found->Open(node);
    if (error.Code()) return error;
    value = std::make_unique<RegValueImpl>(std::move(node));
    return Error();
}

Error RegKeyImpl::DeleteValue(const std::u16string& name) {
    std::unique_ptr<NodeIterator> found = Find(kValueItem, name);
    if (!found) return TreeError(3, kErrorValueNotFound);
    std::shared_ptr<Node> node;
    Error error = found->Open(node);
    if (error.Code()) return error;
    // The properties are a temporary, so their lock on the node ends with this statement. The
    // reference to the node is dropped next, before the iterator removes the child.
    if (!node->GetProps()) return TreeError(4, kErrorValueUnreadable);
    node.reset();
    return found->Remove();
}

Error RegKeyImpl::CreateKey(const std::u16string& name, std::unique_ptr<RegKey>& key, uint32_t) {
    const size_t separator = name.find(u'\\');
    // One call makes one level: in "a\b" the separator is at 1 and more follows it, so the name is
    // refused before the tree is touched.
    if (separator != std::u16string::npos && separator + 1 < name.size()) return TreeError(5, kErrorBadKeyPath);
    std::shared_ptr<Node> node;
    bool existed = false;
    Error error = node_->FindOrCreate(kKeyItem, name, node, existed);
    if (error.Code()) return error;
    key = std::make_unique<RegKeyImpl>(std::move(node));
    return Error();
}

Error RegKeyImpl::OpenKey(const std::u16string& path, std::unique_ptr<RegKey>& key) {
    std::unique_ptr<NodeIterator> found = Find(kKeyItem, path);
    if (!found) return TreeError(6, kErrorKeyNotFound);
    std::shared_ptr<Node> node;
    Error error = found->Open(node);
    if (error.Code()) return error;
    key = std::make_unique<RegKeyImpl>(std::move(node));
    return Error();
}

Error RegKeyImpl::DeleteKey(const std::u16string& path) {
    std::unique_ptr<NodeIterator> found = Find(kKeyItem, path);
    if (!found) return TreeError(7, kErrorKeyNotFound);
    // The key is removed where the iterator stands, without being opened; only the keys above it
    // on the path were.
    return found->Remove();
}

// The second argument has no effect, and the name may be a path, as for DeleteKey.
Error RegKeyImpl::ForceDeleteKey(const std::u16string& name, uint32_t) { return DeleteKey(name); }

// ---- values ---------------------------------------------------------------------------

void ValueTextForm(const RegValueData& data, std::u16string& type, std::u16string& text) {
    // The case numbers are the positions of the alternatives in RegValueData. Get compares against
    // the type names set here, so a change to one needs the same change there.
    switch (data.index()) {
    case 0:
        type = u"TString";
        text = std::get<0>(data);
        break;
    case 1: {
        type = u"TMultiString";
        text.clear();
        const auto& entries = std::get<1>(data);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) text.push_back(u'\n');
            text += entries[i];
        }
        break;
    }
    case 2:
        type = u"Tdword";
        text = Decimal(std::get<2>(data));
        break;
    case 3:
        type = u"Tqword";
        text = Decimal(std::get<3>(data));
        break;
    default: {
        type = u"TBinaryValue";
        const auto& bytes = std::get<4>(data);
        // Four characters for each started group of three bytes, plus one spare: 5 bytes give 7 /
        // 3 * 4 + 1 = 9. With no bytes the size is still 1, so taking the address of the first
        // character is valid. The resize then cuts the text to what was written.
        std::u16string encoded((bytes.size() + 2) / 3 * 4 + 1, u'\0');
        char16_t* end = base64_encode(&encoded[0], bytes.data(), bytes.data() + bytes.size());
        encoded.resize(size_t(end - encoded.data()));
        text = encoded;
        break;
    }
    }
}

Error RegValueImpl::Get(RegValueData& data, bool) {
    std::unique_ptr<NodeProps> props = node_->GetProps();
    if (!props) return TreeError(8, kErrorValueUnreadable);
    std::u16string text = props->GetText();
    const size_t first = text.find(u'"');
    const size_t last = text.rfind(u'"');
    // Takes what lies between the outermost quotation marks, so marks inside the text survive
    // although Set does not escape them: "say "hi"" has them at 0 and 9, and the 8 characters from
    // 1 on are the value. A text with no mark or a single one is used whole.
    if (first != std::u16string::npos && last != first) text = text.substr(first + 1, last - first - 1);
    const std::u16string type = props->GetAttribute(u"type");
    RegValueData converted;
    bool ok = true;
    if (type == u"TString") {
        converted = text;
    } else if (type == u"TMultiString") {
        std::vector<std::u16string> entries;
        size_t at = 0;
        while (true) {
            const size_t feed = text.find(u'\n', at);
            entries.push_back(text.substr(at, feed == std::u16string::npos ? feed : feed - at));
            if (feed == std::u16string::npos) break;
            at = feed + 1;
            // A line feed at the very end closes the last entry and starts no empty one: a, LF, b,
            // LF gives two entries.
            if (at >= text.size()) break;
        }
        converted = std::move(entries);
    } else if (type == u"Tdword") {
        uint32_t number = 0;
        ok = ParseNumber(text, number);
        converted = number;
    } else if (type == u"Tqword") {
        uint64_t number = 0;
        ok = ParseNumber(text, number);
        converted = number;
    } else if (type == u"TBinaryValue") {
        std::vector<uint8_t> bytes(base64_decoded_size(text.size()));
        // The end pointer gives the true number of bytes, to which the buffer is cut; null means
        // the text did not decode.
        uint8_t* end = base64_decode(bytes.data(), text.data(), text.data() + text.size());
        ok = end != nullptr;
        if (ok) bytes.resize(size_t(end - bytes.data()));
        converted = std::move(bytes);
    } else {
        // An unknown type is an error and leaves data unchanged, unlike a bad text of a known
        // type.
        return TreeError(9, kErrorBadValueType);
    }
    // A text that does not convert reads as the empty text, without an error.
    data = ok ? std::move(converted) : RegValueData(std::u16string());
    return Error();
}

Error RegValueImpl::Set(const RegValueData& data, bool) {
    std::unique_ptr<NodeProps> props = node_->GetProps();
    if (!props) return TreeError(10, kErrorValueUnreadable);
    std::u16string type;
    std::u16string text;
    ValueTextForm(data, type, text);
    props->SetAttribute(u"type", type);
    props->SetText(u"\"" + text + u"\"");
    return Error();
}

Error RegValueImpl::GetName(std::u16string& name) {
    name = node_->Name();
    return Error();
}

}  // namespace Common::ConfigTree
