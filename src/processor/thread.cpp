// Framework threads over the platform thread.
#include "processor/thread.h"

#include <functional>

#include "processor/sync.h"
#include "processor/thread_state.h"

namespace Processor {

uint64_t ThreadIdOf(const std::thread::id& id) {
    uint64_t v = uint64_t(std::hash<std::thread::id>()(id));
    return v ? v : 1;
}

namespace Sync {
uint64_t CurrentThreadId() { return ThreadIdOf(std::this_thread::get_id()); }
}  // namespace Sync

// ---- platform thread ---------------------------------------------------------

PlatformThread::PlatformThread(ThreadRoutine routine, void* argument)
    : state_(std::make_shared<State>()) {
    std::shared_ptr<State> st = state_;
    state_->thread = std::thread([st, routine, argument] {
        uint32_t rc;
        try {
            rc = routine(argument);
        } catch (...) {
            rc = uint32_t(-1);
        }
        std::lock_guard<std::mutex> g(st->m);
        st->done = true;
        st->exitCode = rc;
        st->cv.notify_all();
    });
    state_->id = ThreadIdOf(state_->thread.get_id());
}

PlatformThread::~PlatformThread() {
    if (state_->thread.joinable()) state_->thread.detach();
}

bool PlatformThread::Wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> g(state_->m);
    return state_->cv.wait_for(g, std::chrono::milliseconds(milliseconds), [this] { return state_->done; });
}

uint32_t PlatformThread::Join() {
    if (state_->thread.joinable() && state_->id != Sync::CurrentThreadId()) state_->thread.join();
    std::unique_lock<std::mutex> g(state_->m);
    state_->cv.wait(g, [this] { return state_->done; });
    return state_->exitCode;
}

bool PlatformThread::Terminate() { return PlatformTerminate(*state_); }

uint64_t PlatformThread::GetId() const { return state_->id; }

void PlatformThread::SetPriority(int level) { PlatformSetPriority(*state_, level); }

// ---- framework thread ------------------------------------------------------------

std::unique_ptr<ThreadImpl> ThreadImpl::Create(bool terminateOnStop) {
    return std::unique_ptr<ThreadImpl>(new ThreadImpl(terminateOnStop));
}

ThreadImpl::~ThreadImpl() {
    if (thread_ && !terminateOnStop_ && thread_->GetId() != Sync::CurrentThreadId()) thread_->Join();
    thread_.reset();
}

bool ThreadImpl::Start(ThreadRoutine routine, void* argument) {
    // A previous thread object is dropped; that thread keeps running.
    thread_.reset(new PlatformThread(routine, argument));
    return true;
}

uint32_t ThreadImpl::Join() { return thread_ ? thread_->Join() : 0; }

bool ThreadImpl::Stop(uint32_t milliseconds) {
    if (!thread_) return false;
    if (terminateOnStop_) return thread_->Terminate();
    if (thread_->Wait(milliseconds)) return true;
    return thread_->Terminate();
}

uint64_t ThreadImpl::GetId() { return thread_ ? thread_->GetId() : 0; }

void ThreadImpl::SetPriority(int level) {
    lastPriority_ = MapPriority(level);
    if (thread_) thread_->SetPriority(lastPriority_);
}

}  // namespace Processor
