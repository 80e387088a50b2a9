// The operational context's interfaces as this program uses them, the
// progress callback that publishes progress records to the context, and
// the substitute context that answers when the maker's library gives none,
// so the same code runs on a machine without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/settings/operational_context.h"
#include "operations/operation_interfaces.h"
#include "processor/object.h"

namespace Core {

// The user information of a context; every answer comes through the out
// argument with an empty error.
class UserInfo {
public:
    virtual Common::Error GetSecondText(std::u16string& out) = 0;
    virtual Common::Error GetFirstText(std::u16string& out) = 0;
    virtual Common::Error GetFlag1(bool& out) = 0;
    virtual Common::Error GetFlag2(bool& out) = 0;
    virtual Common::Error GetFlag4(bool& out) = 0;
    virtual Common::Error GetFlag3(bool& out) = 0;
    virtual ~UserInfo() = default;
};

// The library's context, in its slot order.  Only the progress publication
// has a meaning this program relies on.
class OperationalContext {
public:
    virtual void Open(uintptr_t first, uintptr_t second) = 0;
    virtual UserInfo* GetUserInfo() = 0;
    virtual Common::Error InvokeCallback(uintptr_t first, uintptr_t second, uintptr_t third) = 0;
    virtual void Close() = 0;
    virtual bool IsManaged() = 0;
    virtual Common::Error PublishProgress(const SharedProgressState& state) = 0;
    virtual void Flush() = 0;
    virtual int32_t SessionId() = 0;
    virtual Common::Error GetText(std::u16string& out) = 0;
    virtual int32_t Version() = 0;
    virtual Common::Error SetValue(uintptr_t first, uintptr_t second) = 0;
    virtual ~OperationalContext() = default;
};

}  // namespace Core

namespace ZRB {

class FakeUserInfo : public Core::UserInfo {
public:
    FakeUserInfo(std::u16string first, std::u16string second, bool flag1, bool flag2, bool flag3, bool flag4)
        : first_(std::move(first)), second_(std::move(second)), flags_{flag1, flag2, flag3, flag4} {}
    Common::Error GetSecondText(std::u16string& out) override { out = second_; return {}; }
    Common::Error GetFirstText(std::u16string& out) override { out = first_; return {}; }
    Common::Error GetFlag1(bool& out) override { out = flags_[0]; return {}; }
    Common::Error GetFlag2(bool& out) override { out = flags_[1]; return {}; }
    Common::Error GetFlag4(bool& out) override { out = flags_[3]; return {}; }
    Common::Error GetFlag3(bool& out) override { out = flags_[2]; return {}; }

private:
    std::u16string first_;
    std::u16string second_;
    bool flags_[4];
};

// Stands in for the library's context: swallows every update.
class FakeContext : public Core::OperationalContext {
public:
    FakeContext(std::u16string first, std::u16string second, std::u16string third)
        : userInfo_(std::move(first), std::move(second), true, true, true, true), third_(std::move(third)) {}
    void Open(uintptr_t, uintptr_t) override {}
    Core::UserInfo* GetUserInfo() override { return &userInfo_; }
    Common::Error InvokeCallback(uintptr_t, uintptr_t, uintptr_t) override;
    void Close() override {}
    bool IsManaged() override { return false; }
    Common::Error PublishProgress(const SharedProgressState&) override { return {}; }
    void Flush() override {}
    int32_t SessionId() override { return -1; }
    Common::Error GetText(std::u16string& out) override { out = third_; return {}; }
    int32_t Version() override { return 1; }
    Common::Error SetValue(uintptr_t, uintptr_t) override { return {}; }

private:
    FakeUserInfo userInfo_;
    std::u16string third_;
};

constexpr uint32_t kErrorCallbackFailed = 0x7F000C;

}  // namespace ZRB

namespace Operations {

// A new progress callback for `progressId`: a counted framework object that
// answers `Progress::ProgressCallback`, so an operation handed it as a plain
// interface finds it.  Its data update publishes a non-empty block; its
// progress update stores percent and text, publishes, and answers the code
// of the context's answer (0 when it accepted the update).  The context is
// looked up once, here: a context that appears later is not seen by this
// callback; without one a substitute swallows every update.
Processor::AutoRef<Progress::ProgressCallback> CreateProgressCallback(uint32_t progressId,
                                                                     Core::OperationalContextAccessor& accessor);
Processor::AutoRef<Progress::ProgressCallback> CreateProgressCallback(uint32_t progressId);

}  // namespace Operations
