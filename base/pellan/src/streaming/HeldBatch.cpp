#include "HeldBatch.h"

#include <algorithm>
#include <memory>
#include <sched.h>

#include "BasicTable.h"
#include "StreamEngineBase.h"

namespace qrn::stream {

namespace {

thread_local void* openBatch = nullptr;
// The innermost batch this thread stepped out of; each one keeps the one before it in its Outside.
thread_local void* outsideBatch = nullptr;

bool seenBefore(const Table* t, std::vector<const Table*>& seen) {
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) return true;
    seen.push_back(t);
    return false;
}

// Adds the locks reachable from target, and answers whether all it reaches can be put back.
bool reachFrom(const TableSP& target, std::vector<const Table*>& seen, std::vector<Mutex*>& locks) {
    if (target.isNull() || seenBefore(target.get(), seen)) return true;
    if (auto* engine = dynamic_cast<const StreamEngineBase*>(target.get())) {
        locks.push_back(&engine->engineLock());
        std::vector<TableSP> outputs;
        bool whole = engine->outputsOf(outputs);
        for (const TableSP& t : outputs) whole = reachFrom(t, seen, locks) && whole;
        return whole;
    }
    auto* basic = dynamic_cast<const BasicTable*>(target.get());
    if (basic == nullptr) return false;
    if (Mutex* lock = basic->batchLock()) locks.push_back(lock);
    return basic->appendCanBeHeld();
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
        own_.parts.reserve(8);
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
        if (own_.locks != nullptr)
            for (auto it = own_.locks->rbegin(); it != own_.locks->rend(); ++it) (*it)->unlock();
        openBatch = nullptr;
    }
}

void HeldBatch::reach(const std::vector<TableSP>& targets, Reach& into) {
    Reach r;
    for (const TableSP& t : targets) {
        // Each output's own walk: what another output reached first still counts for this one.
        std::vector<const Table*> seen;
        r.whole.push_back(reachFrom(t, seen, r.locks) ? 1 : 0);
    }
    std::sort(r.locks.begin(), r.locks.end());
    r.locks.erase(std::unique(r.locks.begin(), r.locks.end()), r.locks.end());
    r.known = true;
    into = std::move(r);
}

void HeldBatch::lock(const Reach& reach) {
    if (!outer_ || reach.locks.empty()) return;
    const std::vector<Mutex*>& locks = reach.locks;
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
    own_.locks = &locks;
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
    return s != nullptr && s->locks != nullptr && std::find(s->locks->begin(), s->locks->end(), lock) != s->locks->end();
}

bool HeldBatch::heldOutside(const Mutex* lock) {
    // Every batch this thread stepped out of, innermost first: each holds its engines until it ends.
    for (auto* s = static_cast<State*>(outsideBatch); s != nullptr; s = static_cast<State*>(s->outside))
        if (s->locks != nullptr && std::find(s->locks->begin(), s->locks->end(), lock) != s->locks->end()) return true;
    return false;
}

bool HeldBatch::appendHeld(BasicTable& table, std::vector<ConstantSP>& columns, std::string& err) {
    struct Held {
        ObjectPtr<BasicTable> table;
        BasicTable::AppendMark mark;
    };
    auto held = std::make_shared<Held>();
    held->table = &table;
    if (!table.appendHeld(columns, held->mark, err)) return false;
    settle([held] { held->table->takeBack(held->mark); }, [held] { held->table->publishHeld(held->mark); });
    return true;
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
