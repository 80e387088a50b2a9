// The singleton shutdown list.
#include "processor/singleton.h"

namespace Processor {

namespace {

struct ShutdownList {
    MemberRefPtr<RefObject, 5> first{MemberRefPtr<RefObject, 5>::OwnerlessTag(), nullptr};
    int state = 0;
};

// The list lock: constant-initialised static storage, closed by an exit
// handler of its own (registered on first use).
Sync::RecursiveMutex g_listLock;
Sync::RecursiveMutex& ListLock() {
    static Sync::RecursiveMutexCloser closer(g_listLock);
    return g_listLock;
}

struct ListCloser {
    ~ListCloser();
};

// Built on first use and kept for the life of the process; the exit handler
// registered with it runs the list and closes it.
ShutdownList& List() {
    static ShutdownList* list = [] {
        GC::Start();
        return new ShutdownList;
    }();
    static ListCloser closer;
    return *list;
}

ListCloser::~ListCloser() {
    SingletonShutdownBase::RunList();
    std::lock_guard<Sync::RecursiveMutex> g(ListLock());
    List().state = 2;
}

SingletonShutdownBase::Node* NodeOf(RefObject* owner) {
    auto* holder = owner ? dynamic_cast<SingletonNodeHolder*>(owner) : nullptr;
    return holder ? &holder->ShutdownNode() : nullptr;
}

}  // namespace

// References taken under the list lock are dropped only after it is left:
// dropping the last one runs a singleton's Destroy, which takes that
// singleton's lock, and a singleton under construction holds its own lock
// while it registers.

void SingletonShutdownBase::Register(Node& node, RefObject* owner) {
    node.owner = owner;
    node.previous.Disconnect();
    node.next.Disconnect();
    AutoRef<RefObject> first;
    std::lock_guard<Sync::RecursiveMutex> g(ListLock());
    ShutdownList& list = List();
    if (list.state != 0) return;
    first = list.first.Get();
    node.next = first.Get();
    list.first = owner;
    if (Node* firstNode = NodeOf(first.Get())) firstNode->previous = owner;
}

void SingletonShutdownBase::Unregister(Node& node) {
    AutoRef<RefObject> previous, next;
    std::unique_lock<Sync::RecursiveMutex> g(ListLock());
    ShutdownList& list = List();
    previous = node.previous.Get();
    next = node.next.Get();
    // The node's own references go after the lock, with the ones above.
    AutoRef<RefObject> oldPrevious = node.previous.Get();
    AutoRef<RefObject> oldNext = node.next.Get();
    node.previous.Disconnect();
    node.next.Disconnect();
    if (oldPrevious) oldPrevious->Release();   // the counts the node held
    if (oldNext) oldNext->Release();
    if (Node* nextNode = NodeOf(next.Get())) nextNode->previous = previous.Get();
    if (Node* previousNode = NodeOf(previous.Get())) {
        previousNode->next = next.Get();
    } else if (list.state == 0 && list.first.RawTarget() == node.owner) {
        AutoRef<RefObject> oldFirst = list.first.Get();
        list.first.Disconnect();
        list.first = next.Get();
        if (oldFirst) oldFirst->Release();   // the count the list held
        g.unlock();
        return;   // oldFirst, previous, next go here, outside the lock
    }
    g.unlock();
}

void SingletonShutdownBase::RunList() {
    std::unique_lock<Sync::RecursiveMutex> g(ListLock());
    ShutdownList& list = List();
    if (list.state != 0) return;
    for (;;) {
        AutoRef<RefObject> first = list.first.Get();
        if (!first) break;
        Node* node = NodeOf(first.Get());
        g.unlock();
        if (node) {
            Unregister(*node);
        } else {
            list.first = nullptr;
        }
        // A singleton nobody else holds is destroyed here, outside the lock.
        first.Reset();
        g.lock();
    }
    list.state = 1;
}

int SingletonShutdownBase::ListState() {
    std::lock_guard<Sync::RecursiveMutex> g(ListLock());
    return List().state;
}

}  // namespace Processor
