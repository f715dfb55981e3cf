// Built-ins that do not write a table see it at one moment: a table another thread may change is
// passed as its readView(), or read under its lock held for the call, so a call never reads columns
// of different lengths or storage freed under it. What leaves the call is the table, not the view.
#pragma once

#include <vector>

#include "Concurrent.h"
#include "FunctionUtil.h"
#include "SystemFunction.h"

namespace qrn::builtin {

// A built-in that changes its first argument: a name with a '!', or one of the few writers without
// one (tableInsert, addColumn...). It reads its other arguments.
bool writesFirstArgument(const char* name);
// A built-in given every table among its arguments itself: it keeps them to read or write later
// (share, meta-code, an engine's output, a subscription) or reads what a read view does not hold
// (a stream table's persistence).
bool keepsTables(const char* name);
// Either of the above.
bool givenTablesThemselves(const char* name);

// What a call holds of the tables among its arguments while the built-in runs: its read views (for
// its answer, which hands back the tables they stand for), the locks of the tables it reads inside
// tuples and dictionaries, and the lock of a table whose shape it reads. Let go at the end of the
// call.
class CallTables {
public:
    // `mayHold`: false when the tables must be read before the call and nothing can be held
    // across it (a plugin's call site): tables in containers are then read as views too.
    explicit CallTables(bool mayHold = true) : mayHold_(mayHold) {}
    ~CallTables();
    CallTables(const CallTables&) = delete;
    CallTables& operator=(const CallTables&) = delete;

    // The built-in's answer with each of this call's views in it replaced by its table: a view is
    // the call's own read, never its answer.
    ConstantSP answer(ConstantSP result) const;

private:
    friend void viewTablesOfCall(SysFunc entry, std::vector<ConstantSP>& args, CallTables& tables);
    // The locks of the tables read inside containers: a few in place, so that a call holding one
    // allocates nothing for it.
    class Locks {
    public:
        void add(Mutex* lock) {
            if (more_.empty() && size_ < kInPlace) {
                inPlace_[size_++] = lock;
                return;
            }
            if (more_.empty()) more_.assign(inPlace_, inPlace_ + size_);
            more_.push_back(lock);
            ++size_;
        }
        Mutex** begin() { return more_.empty() ? inPlace_ : more_.data(); }
        Mutex** end() { return begin() + size_; }
        size_t size() const { return size_; }
        void cut(size_t size) { size_ = size; }

    private:
        static constexpr size_t kInPlace = 4;
        Mutex* inPlace_[kInPlace];
        size_t size_ = 0;
        std::vector<Mutex*> more_;
    };

    bool mayHold_;
    LockGuard<Mutex> shape_;
    Locks held_;
    bool locked_ = false;
    std::vector<std::pair<ConstantSP, ConstantSP>> views_;  // a view and its table
};

// Reads every locked table among the arguments of a call of `entry` at one moment: a table
// argument as its readView(), one view per distinct table (the views are marked, so what leaves
// the call is the table: CallTables::answer, tableOfCallView), and the tables inside tuples and
// ANY dictionaries under their locks, held for the call, so that the built-in answers and keeps
// the tables themselves and the walk costs the tables held, not the containers' sizes (a call
// that holds nothing, or a plugin's call site, views them instead in new containers). Past the
// stack's nesting limit the call is refused. A writer's first argument is not read; a writer into
// a tuple or dictionary stores what it is given, so its other arguments' tables are locked, not
// viewed. None when the built-in keeps its tables (keepsTables, or a plugin's function declared
// so). A function among the arguments gets the tables themselves (the higher-order built-ins hand
// it tableOfCallView of what they read), so one that writes writes the table under its lock.
// A function that reads only a table's shape (rows, size, columnNames, its type) or its keys
// (sliceByKey) takes no view of its one table: it holds that table's lock for the call.
void viewTablesOfCall(SysFunc entry, std::vector<ConstantSP>& args, CallTables& tables);

// The value with each call's read view in it (at any depth of tuples and dictionaries) replaced by
// the table it reads: what a higher-order built-in hands a function that is not a built-in.
ConstantSP tablesOfCallViews(const ConstantSP& value);

// The value with each locked table in it replaced by its view, as viewTablesOfCall replaces an
// argument: for a reader that is not a built-in (the print statement).
ConstantSP viewedValue(const ConstantSP& value);

// How a plugin's entry point takes its tables (Util::registerPluginFunction).
void declarePluginTables(SysFunc entry, Util::PluginTables tables);

}  // namespace qrn::builtin
