// The variable heap of a session: what every engine call receives to reach
// the variables, functions and output of the session it runs in.
#pragma once

#include <atomic>
#include <string>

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

    // While muted, results and printed text do not reach the session's output.
    bool isMute() const { return mute_.load(std::memory_order_relaxed); }
    void setMute(bool mute) { mute_.store(mute, std::memory_order_relaxed); }

private:
    friend class Session;
    std::atomic<Session*> session_;
    std::atomic<bool> mute_{false};
};

}  // namespace qrn
