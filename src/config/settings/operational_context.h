// The operational context that the maker's library provides, fetched through
// one process-wide accessor, and the small progress record kept for it.
//
// The library is reached through a replaceable loader: a function that
// loads it and gives its export, raising the delay-load error (a
// Common::Error) when the library is not there.  A library that does not
// load counts as no context, as a false answer does: the accessor logs
// 0xB70008 and answers none; it never raises.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Core {

// The context's own interface belongs to the operations layer.
class OperationalContext;

// The library's export "GetOperationalContext": fills the context pointer
// and answers true, or answers false.
using GetOperationalContextFunction = uint8_t (*)(OperationalContext** context, uint32_t flags);
// Loads the library and finds the export; raises Common::Error when the
// library or the export is missing.
using OperationalContextLoader = GetOperationalContextFunction (*)();

// The loader in use; the default loads "trellan.dll" from the program's own
// folder (never by bare name).  Returns the previous one.
OperationalContextLoader SetOperationalContextLoader(OperationalContextLoader loader);
OperationalContextLoader DefaultOperationalContextLoader();

class OperationalContextAccessor {
public:
    virtual OperationalContext* GetContext() = 0;
    virtual ~OperationalContextAccessor() = default;
};

class OperationalContextAccessorImpl : public OperationalContextAccessor {
public:
    OperationalContext* GetContext() override;
};

// The process-wide accessor.
OperationalContextAccessor& GetOperationalContextAccessor();

constexpr uint32_t kErrorNoOperationalContext = 0xB70008;

}  // namespace Core

// Progress kept for the operational context; every setter refreshes the
// time of the last change (seconds since 1970).
class SharedProgressState {
public:
    SharedProgressState() : changed_at_(Now()) {}

    void SetId(uint32_t id) { identifier_ = id; Touch(); }
    void SetPercent(uint32_t percent) { progress_ = percent; Touch(); }
    void SetText(const std::u16string& text) { text_ = text; Touch(); }
    void SetData(const void* bytes, size_t count) {
        const auto* first = static_cast<const uint8_t*>(bytes);
        data_.assign(first, count ? first + count : first);
        Touch();
    }

    uint32_t Id() const { return identifier_; }
    uint32_t Percent() const { return progress_; }
    const std::u16string& Text() const { return text_; }
    const std::vector<uint8_t>& Data() const { return data_; }
    int64_t ChangedAt() const { return changed_at_; }

private:
    static int64_t Now() { return int64_t(std::time(nullptr)); }
    void Touch() { changed_at_ = Now(); }

    uint32_t identifier_ = 0;
    uint32_t progress_ = 0;
    std::u16string text_;
    std::vector<uint8_t> data_;
    int64_t changed_at_;
};
