// Framework threads: a routine with one argument on a platform thread (which
// runs under its creator's impersonation), and bound calls that keep their
// framework object alive while the thread runs.
#pragma once

#include <cstdint>
#include <memory>

#include "common/thread.h"
#include "processor/object.h"

namespace Processor {

using ThreadRoutine = uint32_t (*)(void* argument);

class Thread {
public:
    virtual bool Start(ThreadRoutine routine, void* argument) = 0;
    virtual uint32_t Join() = 0;
    virtual bool Stop(uint32_t milliseconds) = 0;
    virtual uint64_t GetId() = 0;
    virtual void SetPriority(int level) = 0;
    virtual ~Thread() = default;
};

class ThreadImpl : public Thread {
public:
    static std::unique_ptr<ThreadImpl> Create(bool terminateOnStop);
    explicit ThreadImpl(bool terminateOnStop) : terminateOnStop_(terminateOnStop) {}
    ~ThreadImpl() override;

    bool Start(ThreadRoutine routine, void* argument) override;
    uint32_t Join() override;
    bool Stop(uint32_t milliseconds) override;
    uint64_t GetId() override;
    void SetPriority(int level) override;

    // The level handed to the platform for a framework level.
    static int MapPriority(int level) { return level == 0 || level == 1 || level == 3 ? level : 2; }
    int LastPriority() const { return lastPriority_; }

private:
    std::unique_ptr<Common::Thread> thread_;
    bool terminateOnStop_;
    int lastPriority_ = 2;
};

// Bound call: runs (object->*member)(data) on a thread, holding a reference
// to the object until the member function returns.
template <typename Obj>
struct BoundCall {
    AutoRef<Obj> object;
    void (Obj::*member)(uint8_t);
    uint8_t data;

    static uint32_t Trampoline(void* argument) {
        std::unique_ptr<BoundCall> call(static_cast<BoundCall*>(argument));
        if (!call->object) ThrowNullReference();
        (call->object.Get()->*(call->member))(call->data);
        return 0;
    }
};

template <typename Obj>
bool StartBoundCall(Thread* thread, Obj* object, void (Obj::*member)(uint8_t), uint8_t data) {
    std::unique_ptr<BoundCall<Obj>> call(new BoundCall<Obj>);
    call->object.Attach(object);
    call->member = member;
    call->data = data;
    if (!thread) ThrowNullReference();
    if (!thread->Start(&BoundCall<Obj>::Trampoline, call.get())) return false;
    call.release();
    return true;
}

}  // namespace Processor
