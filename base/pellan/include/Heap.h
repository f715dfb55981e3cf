// The variable heap of a session: what every engine call receives to reach
// the variables, functions and output of the session it runs in.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "Concurrent.h"
#include "SmartPointer.h"

namespace qrn {

class Heap {
public:
    explicit Heap(Session* session) : session_(session) {}
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    ~Heap();

    // The session that owns the heap; null once that session is gone.
    Session* currentSession() const { return session_.load(std::memory_order_acquire); }

    // Variables of the owning session; an orphaned heap has none.
    bool contains(const std::string& name) const;
    // Empty when the name is not defined.
    ConstantSP getValue(const std::string& name) const;
    // Throws RuntimeException for an invalid name or an orphaned heap.
    void setVariable(const std::string& name, const ConstantSP& value);
    // False when the name was not defined.
    bool removeVariable(const std::string& name);

    // The user the heap's code runs as; kept when the session ends, so that what the session handed
    // over (handlers, callbacks, function values) goes on as the same user.
    std::string user() const;
    void setUser(const std::string& user);

    // While muted, results and printed text do not reach the session's output.
    bool isMute() const { return mute_.load(std::memory_order_relaxed); }
    void setMute(bool mute) { mute_.store(mute, std::memory_order_relaxed); }

private:
    friend class Session;
    std::atomic<Session*> session_;
    std::atomic<bool> mute_{false};
    mutable qrn::Mutex userMutex_;
    std::string user_ = "admin";
};

// The user the calling thread's code runs as: the user of the code handed over that runs now (see
// ActingAs), else the heap's user; "admin" without either (the process's own calls).
std::string actingUser(Heap* heap);
// Whether that user is the administrator, who reaches every file and manages users.
bool actsAsAdmin(Heap* heap);
// The user this thread acts as when an ActingAs names another than `home`'s user (meta-code of one
// login evaluated in another's session); empty when the thread's code runs as `home`'s user.
std::string actingApartFrom(Heap* home);

// While alive, code on this thread runs as the user of `owner` (the heap of the session that handed
// it over), whatever heap it is called with. A null owner changes nothing.
class ActingAs {
public:
    explicit ActingAs(Heap* owner);
    // The same for a user named outright (an engine's creator); the text must outlive the scope. A
    // null or empty name changes nothing.
    explicit ActingAs(const std::string* user);
    ~ActingAs();
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;

private:
    Heap* previousHeap_;
    const std::string* previousUser_;
    bool set_;
};

}  // namespace qrn
