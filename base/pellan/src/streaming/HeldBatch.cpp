#include "HeldBatch.h"

#include <algorithm>
#include <sched.h>
#include <unordered_set>

#include "BasicTable.h"
#include "StreamEngineBase.h"

namespace qrn::stream {

namespace {

thread_local void* openBatch = nullptr;
// The innermost batch this thread stepped out of; each one keeps the one before it in its Outside.
thread_local void* outsideBatch = nullptr;

// The lock of every engine reachable from the targets, through engines' outputs, once each, and the
// batch locks of the tables they reach.
void reachEngines(const TableSP& target, std::unordered_set<const Table*>& seen, std::vector<Mutex*>& locks) {
    if (target.isNull() || !seen.insert(target.get()).second) return;
    auto* engine = dynamic_cast<const StreamEngineBase*>(target.get());
    if (engine == nullptr) {
        auto* basic = dynamic_cast<const BasicTable*>(target.get());
        if (Mutex* lock = basic != nullptr ? basic->batchLock() : nullptr) locks.push_back(lock);
        return;
    }
    locks.push_back(&engine->engineLock());
    std::vector<TableSP> outputs;
    engine->outputsOf(outputs);
    for (const TableSP& t : outputs) reachEngines(t, seen, locks);
}

bool wholeFrom(const TableSP& target, std::unordered_set<const Table*>& seen) {
    if (target.isNull()) return true;
    if (!seen.insert(target.get()).second) return true;
    if (auto* engine = dynamic_cast<const StreamEngineBase*>(target.get())) {
        std::vector<TableSP> outputs;
        if (!engine->outputsOf(outputs)) return false;
        for (const TableSP& t : outputs)
            if (!wholeFrom(t, seen)) return false;
        return true;
    }
    auto* basic = dynamic_cast<const BasicTable*>(target.get());
    return basic != nullptr && basic->appendCanBeHeld();
}

}  // namespace

HeldBatch::State* HeldBatch::open() { return static_cast<State*>(openBatch); }

bool HeldBatch::isOpen() { return openBatch != nullptr; }

HeldBatch::HeldBatch() {
    if (State* s = open()) {
        state_ = s;
        outer_ = false;
        mark_ = s->parts.size();
    } else {
        state_ = &own_;
        outer_ = true;
        openBatch = &own_;
    }
}

HeldBatch::~HeldBatch() {
    if (!ended_) {
        std::vector<Part>& parts = state_->parts;
        while (parts.size() > mark_) {
            try {
                parts.back().undo();
            } catch (...) {
                // An undo never throws; one that did must not leave the others undone.
            }
            parts.pop_back();
        }
    }
    if (outer_) {
        for (auto it = own_.locks.rbegin(); it != own_.locks.rend(); ++it) (*it)->unlock();
        openBatch = nullptr;
    }
}

void HeldBatch::lockEngines(const std::vector<TableSP>& targets) {
    if (!outer_) return;
    std::unordered_set<const Table*> seen;
    std::vector<Mutex*> locks;
    for (const TableSP& t : targets) reachEngines(t, seen, locks);
    std::sort(locks.begin(), locks.end());
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    if (locks.empty()) return;
    own_.locks.reserve(locks.size());
    // Wait for one lock holding none of the others, then try the rest; on a miss let all go and wait
    // for the one missed. A lock this thread holds already (an engine up the chain) is taken again.
    size_t wait = 0;
    for (;;) {
        locks[wait]->lock();
        size_t missed = locks.size();
        for (size_t i = 0; i < locks.size() && missed == locks.size(); ++i)
            if (i != wait && !locks[i]->tryLock()) missed = i;
        if (missed == locks.size()) break;
        for (size_t i = 0; i < missed; ++i)
            if (i != wait) locks[i]->unlock();
        locks[wait]->unlock();
        wait = missed;
        sched_yield();
    }
    own_.locks = std::move(locks);
}

void HeldBatch::end() noexcept {
    ended_ = true;
    if (!outer_) return;
    for (Part& p : own_.parts) {
        try {
            p.done();
        } catch (...) {
            // A part going out never throws; one that did must not keep the others in.
        }
    }
    own_.parts.clear();
}

bool HeldBatch::holding(const Mutex* lock) {
    State* s = open();
    return s != nullptr && std::find(s->locks.begin(), s->locks.end(), lock) != s->locks.end();
}

bool HeldBatch::heldOutside(const Mutex* lock) {
    // Every batch this thread stepped out of, innermost first: each holds its engines until it ends.
    for (auto* s = static_cast<State*>(outsideBatch); s != nullptr; s = static_cast<State*>(s->outside))
        if (std::find(s->locks.begin(), s->locks.end(), lock) != s->locks.end()) return true;
    return false;
}

bool HeldBatch::takenBackWhole(const TableSP& target) {
    std::unordered_set<const Table*> seen;
    return wholeFrom(target, seen);
}

void HeldBatch::keep(Part part) { open()->parts.push_back(std::move(part)); }

HeldBatch::Outside::Outside() : saved_(openBatch), savedOutside_(outsideBatch) {
    if (saved_ != nullptr) {
        static_cast<State*>(saved_)->outside = outsideBatch;
        outsideBatch = saved_;
    }
    openBatch = nullptr;
}

HeldBatch::Outside::~Outside() {
    openBatch = saved_;
    outsideBatch = savedOutside_;
}

}  // namespace qrn::stream
