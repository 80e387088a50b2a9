// Framework threads over the platform thread.
#include "processor/thread.h"

#include "processor/sync.h"

namespace Processor {

namespace Sync {
uint64_t CurrentThreadId() { return Common::CurrentThreadId(); }
}  // namespace Sync

namespace {

// What the new thread runs: the routine, with anything it throws turned into
// the result -1 instead of ending the process.
struct Launch {
    ThreadRoutine routine;
    void* argument;

    static uint32_t Run(void* launch) {
        const Launch call = *static_cast<Launch*>(launch);
        delete static_cast<Launch*>(launch);
        try {
            return call.routine(call.argument);
        } catch (...) {
            return uint32_t(-1);
        }
    }
};

}  // namespace

std::unique_ptr<ThreadImpl> ThreadImpl::Create(bool terminateOnStop) {
    return std::unique_ptr<ThreadImpl>(new ThreadImpl(terminateOnStop));
}

ThreadImpl::~ThreadImpl() {
    if (thread_ && !terminateOnStop_ && thread_->GetId() != Sync::CurrentThreadId()) thread_->Join();
    thread_.reset();   // the thread, if still running, keeps running
}

bool ThreadImpl::Start(ThreadRoutine routine, void* argument) {
    Launch* launch = new Launch{routine, argument};
    // A previous thread object is dropped; that thread keeps running.
    thread_.reset(new Common::Thread(&Launch::Run, launch));
    if (thread_->GetId() == 0) {
        // No thread could be started: the routine never runs, and the caller
        // keeps (and frees) its argument.
        delete launch;
        return false;
    }
    return true;
}

uint32_t ThreadImpl::Join() {
    if (!thread_) return 0;
    thread_->Join();
    return uint32_t(thread_->GetExitCode());
}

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
