// One batch on its way to several outputs (a broadcast's tables and engines, a filter's routes),
// taken by all of them or by none. While a batch is open on a thread, the engines it locked and the
// tables they write take their part undecided: each leaves what puts the part back and what lets it
// go out. The outermost batch decides for all: every part goes out, in the order it was taken, or
// every part is put back, in the reverse order. Its engines stay locked until then, so that no other
// append lands between a part and its undo.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "Concurrent.h"
#include "Table.h"

namespace qrn {
class BasicTable;
}

namespace qrn::stream {

class HeldBatch {
public:
    // Opens a batch on this thread, or joins the one open here (its parts then wait for that one).
    HeldBatch();
    // Puts back what was taken since this one opened or joined, unless it ended.
    ~HeldBatch();
    HeldBatch(const HeldBatch&) = delete;
    HeldBatch& operator=(const HeldBatch&) = delete;

    bool outermost() const { return outer_; }

    // What a batch to a router's outputs reaches, fixed once its outputs are (worked out once, kept
    // by the router): the lock of every engine the outputs reach through engines' outputs, and the
    // batch locks of the tables they reach (a keyed stream table's keys); and, per output, whether
    // every part it takes can be put back (a table whose appends can be held, or an engine whose
    // outputs all are: no function handler, no table that takes rows for good).
    struct Reach {
        bool known = false;
        std::vector<Mutex*> locks;
        std::vector<char> whole;
    };
    static void reach(const std::vector<TableSP>& targets, Reach& into);
    // Takes the reach's locks before any output takes a part, held until the outermost batch ends;
    // joined, a no-op (the outermost one took them). No lock is waited for while another of them is
    // held, so two batches that reach the same engines in other orders never wait on each other.
    void lock(const Reach& reach);
    // Outermost: lets every part go out. Joined: leaves its parts to the outermost batch.
    void end() noexcept;

    // Whether a batch is open on this thread.
    static bool isOpen();
    // Whether the open batch locked this engine's lock: only then are its parts held.
    static bool holding(const Mutex* lock);
    // Whether a batch this thread stepped out of (Outside) holds this engine undecided: its state is
    // not the engine's to build on until that batch ends.
    static bool heldOutside(const Mutex* lock);
    // A part just taken: with no batch open it goes out now (`done`); in one, both wait for the
    // batch's end. Neither may throw. Memory short to note it puts the part back and throws. Lambdas
    // of at most two pointers (a share of what they need) are kept without an allocation.
    template <class Undo, class Done>
    static void settle(Undo undo, Done done);

    // A table's held append (appendHeld) kept as a part: put back with the batch, or let go out. False
    // with err set when the table refuses the rows.
    static bool appendHeld(BasicTable& table, std::vector<ConstantSP>& columns, std::string& err);

    // While one lives, nothing this thread does is part of the open batch (a function handler's
    // calls, an engine the batch did not lock): what it appends goes out at once.
    class Outside {
    public:
        Outside();
        ~Outside();
        Outside(const Outside&) = delete;
        Outside& operator=(const Outside&) = delete;

    private:
        void* saved_;
        void* savedOutside_;
    };

private:
    struct Part {
        std::function<void()> undo;
        std::function<void()> done;
    };
    struct State {
        std::vector<Part> parts;
        const std::vector<Mutex*>* locks = nullptr;  // the outermost router's reach, which outlives the batch
        void* outside = nullptr;  // the batch stepped out of before this one was, if any
    };
    static State* open();
    static void keep(Part part);

    State own_;
    State* state_;
    bool outer_;
    bool ended_ = false;
    size_t mark_ = 0;
};

template <class Undo, class Done>
void HeldBatch::settle(Undo undo, Done done) {
    if (!isOpen()) {
        done();
        return;
    }
    try {
        keep(Part{undo, std::move(done)});
    } catch (...) {
        undo();
        throw;
    }
}

}  // namespace qrn::stream
