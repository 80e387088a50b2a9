// Commits and their progress state: the record of typed progress fields, the
// interfaces of progress handlers, commits and messengers, and the keeper that
// stamps every changed field so that watchers can ask what changed since the
// stamp they last received.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "processor/collector.h"
#include "processor/object.h"
#include "processor/singleton.h"
#include "processor/string.h"

class xml_node;

namespace Processor {

// Field bits of a progress record.
enum ProgressField : uint32_t {
    kProgressValueA = 0x0001,
    kProgressValueB = 0x0002,      // its delivery also enables the elapsed time
    kProgressTotal = 0x0004,
    kProgressPosition = 0x0008,
    kProgressFirstText = 0x0010,
    kProgressMessage = 0x0020,
    kProgressFlag = 0x0040,
    kProgressState = 0x0080,       // 4, 5 and 6 are the finished states
    kProgressTextKind = 0x0100,
    kProgressThirdText = 0x0200,
    kProgressElapsed = 0x0400,     // computed when asked, never stored
    kProgressValueC = 0x0800,
    kProgressStartTime = 0x1000,   // seconds since 1970
    kProgressSecondText = 0x2000,
    kProgressFlag2 = 0x4000,
    kProgressItems = 0x8000,       // the item tree, a text XML document
    // Question modifiers.
    kProgressChangedOnly = 0x10000000,
    kProgressAllAgain = 0x00100000,
};

// One progress record: applied (mask = fields present) or a question (mask =
// fields asked for; stamp = the asker's last stamp, then the newest one).
struct ProgressState {
    uint32_t mask = 0;
    uint32_t stamp = 0;
    uint32_t valueA = 0;
    uint32_t valueB = 0;
    uint32_t total = 0;
    uint32_t position = 0;
    String firstText;
    String message;
    uint8_t flag = 0;
    uint32_t state = 0;
    uint32_t textKind = 0;
    String thirdText;
    int64_t elapsed = 0;
    uint32_t valueC = 0;
    int64_t startTime = 0;
    String secondText;
    uint8_t flag2 = 0;
    std::vector<uint8_t> items;

    void SetValueA(uint32_t v) { valueA = v; mask |= kProgressValueA; }
    void SetValueB(uint32_t v) { valueB = v; mask |= kProgressValueB; }
    void SetTotal(uint32_t v) { total = v; mask |= kProgressTotal; }
    void SetPosition(uint32_t v) { position = v; mask |= kProgressPosition; }
    void SetFirstText(const String& v) { firstText = v; mask |= kProgressFirstText; }
    void SetMessage(const String& v) { message = v; mask |= kProgressMessage; }
    void SetFlag(uint8_t v) { flag = v; mask |= kProgressFlag; }
    void SetState(uint32_t v) { state = v; mask |= kProgressState; }
    void SetTextKind(uint32_t v) { textKind = v; mask |= kProgressTextKind; }
    void SetThirdText(const String& v) { thirdText = v; mask |= kProgressThirdText; }
    void SetValueC(uint32_t v) { valueC = v; mask |= kProgressValueC; }
    void SetStartTime(int64_t v) { startTime = v; mask |= kProgressStartTime; }
    void SetSecondText(const String& v) { secondText = v; mask |= kProgressSecondText; }
    void SetFlag2(uint8_t v) { flag2 = v; mask |= kProgressFlag2; }
};

// The simple progress report: bit 1 a text is given, bit 2 a percentage.
struct SimpleProgress {
    uint32_t mask = 0;
    int32_t percent = 0;
    String text;
};

class ProgressHandler : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x9CC50610;
    using Bases = InterfaceBases<Interface>;
    virtual void HandleState(const ProgressState& record) = 0;
    // The abort notification.
    virtual void OnAbort() {}
};

class Messenger : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA058BE10;
    using Bases = InterfaceBases<Interface>;
    virtual void Reserved() {}
    virtual uint32_t Deliver(uint32_t value) = 0;
};

class ProgressCommit : public ProgressHandler {
public:
    static constexpr uint32_t kInterfaceId = 0xA0A78610;
    using Bases = InterfaceBases<ProgressHandler>;
    virtual bool GetChangedState(ProgressState& question) = 0;
    virtual void ReportState(const ProgressState& record) = 0;
    virtual uint32_t CurrentStamp() = 0;
    virtual AutoRef<Messenger> GetMessenger() = 0;
    virtual void SetMessenger(const AutoRef<Messenger>& messenger) = 0;
    virtual uint32_t ForwardToMessenger(uint32_t value) = 0;
};

class Commit : public ProgressCommit {
public:
    static constexpr uint32_t kInterfaceId = 0xACF68610;
    using Bases = InterfaceBases<ProgressCommit>;
    // The first two operations belong to the operations' commit class.
    virtual bool Confirm() = 0;
    virtual void Settle() = 0;
    virtual void Abort() = 0;
    virtual void AddHandler(ProgressHandler* handler) = 0;
    virtual void RemoveHandler(ProgressHandler* handler) = 0;
    virtual bool IsAborted() = 0;
};

class Progress : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA2584A10;
    using Bases = InterfaceBases<Interface>;
    virtual bool Report(const SimpleProgress& report) = 0;
};

// Receives the request to restart the machine once changes that need a
// restart have been made.
class RebootHandler : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA0A680F2;
    using Bases = InterfaceBases<Interface>;
    virtual void RequestReboot() = 0;
};

// The keeper of one progress state.
class ProgressCommitImpl : public ProtectedObject, public ProgressCommit, public Progress {
public:
    ProgressCommitImpl();
    ~ProgressCommitImpl() override;

    // Applies `record`; with `notify` the changed record is then offered to
    // this object's own handler part.
    virtual void ApplyState(const ProgressState& record, bool notify);

    void QueryInterface(InterfaceEntry& out, uint32_t id) override;
    MetaClass* GetMetaClass() override;

    void HandleState(const ProgressState&) override {}
    bool GetChangedState(ProgressState& question) override;
    void ReportState(const ProgressState& record) override;
    uint32_t CurrentStamp() override { return counter_.load() - 1; }
    AutoRef<Messenger> GetMessenger() override;
    void SetMessenger(const AutoRef<Messenger>& messenger) override;
    uint32_t ForwardToMessenger(uint32_t value) override;
    bool Report(const SimpleProgress& report) override;

    // Replaces the item of the same name in the record's item tree (the new
    // one goes last) and marks the tree present.
    static void SetItemValue(ProgressState& record, const xml_node& item);

private:
    ProgressState state_;
    std::atomic<uint32_t> counter_{1};
    std::map<uint32_t, uint32_t> stamps_;
    MemberRefPtr<RefObject> unused_;
    MemberRefPtr<Messenger> messenger_;
    bool applying_ = false;

protected:
    ProtectedObject handlerLock_;
};

class CommitImpl : public ProgressCommitImpl, public Commit {
public:
    CommitImpl();
    ~CommitImpl() override;

    // The finished state the operations' commit class reports.
    virtual uint32_t CompletionState() { return 5; }

    void QueryInterface(InterfaceEntry& out, uint32_t id) override;
    MetaClass* GetMetaClass() override;

    // Forwards the record to every subscribed handler.
    void HandleState(const ProgressState& record) override;
    void OnAbort() override {}

    bool Confirm() override { return true; }
    void Settle() override {}
    void Abort() override;
    void AddHandler(ProgressHandler* handler) override;
    void RemoveHandler(ProgressHandler* handler) override;
    bool IsAborted() override { return aborted_.load(); }

    // ProgressCommit and Progress parts: those of the keeper.
    bool GetChangedState(ProgressState& question) override { return ProgressCommitImpl::GetChangedState(question); }
    void ReportState(const ProgressState& record) override { ProgressCommitImpl::ReportState(record); }
    uint32_t CurrentStamp() override { return ProgressCommitImpl::CurrentStamp(); }
    AutoRef<Messenger> GetMessenger() override { return ProgressCommitImpl::GetMessenger(); }
    void SetMessenger(const AutoRef<Messenger>& m) override { ProgressCommitImpl::SetMessenger(m); }
    uint32_t ForwardToMessenger(uint32_t value) override { return ProgressCommitImpl::ForwardToMessenger(value); }

private:
    std::vector<AutoRef<ProgressHandler>> SnapshotHandlers();

    std::map<ProgressHandler*, std::unique_ptr<MemberRefPtr<ProgressHandler>>> handlers_;
    std::atomic<bool> aborted_{false};
};

}  // namespace Processor
