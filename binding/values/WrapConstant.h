// The one road from an engine value to a Python object: the value's form
// picks the family, its type the class (anything else comes back "Unknown").
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "SmartPointer.h"
#include "module/InterpreterExit.h"

namespace qrn {
class Mutex;
}

namespace vudore_vadezizi {

// A new Python object sharing the value (one more reference). The value must
// not be empty: an empty one raises InterfaceError "Invalid Reference of Object.".
// True while a weak reference to the object exists: a wrapper reused in place would be seen
// changing through it.
inline bool weaklyReferenced(PyObject* object) {
    Py_ssize_t offset = Py_TYPE(object)->tp_weaklistoffset;
    return offset > 0 && *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset) != nullptr;
}

pybind11::object wrapConstant(const qrn::ConstantSP& value);
pybind11::object wrapScalar(const qrn::ConstantSP& value);
pybind11::object wrapVector(const qrn::ConstantSP& value);
// Wraps a table, its lock on (lockReachedTables).
pybind11::object wrapTable(const qrn::ConstantSP& value);
// Puts the lock on an in-memory table: one thread may then append to it while another reads it, so
// appends take the lock and readers take the rows of one moment (readView). Every table Python
// reaches has it from the moment it is wrapped, before any Python thread can read it.
void lockTable(const qrn::ConstantSP& value);
// lockTable for a value reaching Python: a table, or the tables a tuple or dictionary holds, at any
// depth. Called before the session that made the value lets go of its lock, as its next script may
// append to it.
void lockReachedTables(const qrn::ConstantSP& value);

// The memory an answer's way to Python needs (its share, its tables' locks, its wrapper), put aside
// before the engine work that makes the answer: once that work has changed something, a refusal for
// memory on the way back would tell the caller that a change it made was refused. reserveHandOver()
// comes before the work and throws "Out of memory" when the reserve cannot be had (nothing has run);
// handOver(step) runs a step of the way back and, when it fails for memory, lets the reserve go and
// runs it once more. Steps may run again: each is whole or changes nothing.
void reserveHandOver();
bool releaseHandOverReserve();
bool failedForMemory(std::exception_ptr failure);

template <class Step>
auto handOver(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        if (!failedForMemory(std::current_exception())) throw;
    }
    releaseHandOverReserve();
    return step();
}

// The binding's one way to take an engine lock (a table's, a session's) on a thread that may hold
// the interpreter lock: tried with the interpreter lock held; when another thread has it (a script
// holding a table may be calling a Python function) the interpreter lock is let go while waiting,
// and the engine lock is never held while the interpreter lock is taken back. A null lock holds
// nothing.
class EngineLockHold {
public:
    explicit EngineLockHold(qrn::Mutex* lock);
    ~EngineLockHold() { release(); }
    EngineLockHold(const EngineLockHold&) = delete;
    EngineLockHold& operator=(const EngineLockHold&) = delete;
    bool held() const { return lock_ != nullptr; }
    void release();

private:
    qrn::Mutex* lock_ = nullptr;
};

// Holds a locked table's lock (the one way, EngineLockHold) for the engine work of a Python call;
// the engine's own guards inside take it again. Anything but a table with a lock holds nothing.
class TableHold {
public:
    explicit TableHold(const qrn::ConstantSP& value);
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;
    // False when the value had no lock to hold.
    bool held() const { return hold_.held(); }

private:
    qrn::ConstantSP table_;  // outlives the hold of its lock
    EngineLockHold hold_;
};

// qrn::readView for a Python call: the table's lock waited for as TableHold does.
qrn::ConstantSP readViewHeld(const qrn::ConstantSP& value);

// True for a tuple or dictionary of any values: it may hold tables, at any depth.
bool mayHoldTables(const qrn::ConstantSP& value);

// Runs engine work that reads `value` and answers a new value or text (a copy, a text form): a table is
// read from its view, its lock taken the binding's one way (readViewHeld); a tuple or dictionary, whose
// tables the engine reads at any depth, is read with the interpreter lock let go.
template <class Work>
auto readingValue(const qrn::ConstantSP& value, Work&& work) -> decltype(work(value)) {
    if (!mayHoldTables(value)) return work(readViewHeld(value));
    ReleasedInterpreter unlocked;
    return work(value);
}

// The answer a call hands Python: a script ending with a bare variable name answers that variable
// itself (its wrapper follows the variable); any other answer that something else holds too (a
// variable a function handed back, a table's column, a dictionary's member) becomes a share of its
// own, which a write from Python separates; a tuple or dictionary is one at every depth (nestedShare),
// also one made for the answer that holds values the caller still holds. Copy-on-write shares, never
// a whole copy (but of a keyed table or a typed dictionary).
void ownAnswer(qrn::ConstantSP& result, bool answersVariable = false);

// A share of `value` whose writes reach none of its holders, at any depth: a table a new table of
// shares of its columns (a locked one its view of one moment, a keyed one a copy: its index is not
// shared), a tuple or dictionary of any values a new one whose members are shares of their own, a
// typed dictionary a copy, a vector a copy-on-write share. `held` says something else holds
// `value`; a part nothing else reaches is kept as it is. Costs a step per container and member,
// not per element, at any depth (a walk of its own, not the thread's stack). A table's lock is
// taken the binding's one way.
qrn::ConstantSP nestedShare(const qrn::ConstantSP& value, bool held);

// The wrapper of a dictionary read as a member of another dictionary (a step's symbol -> row
// dictionary): the one made lately for the same dictionary when there is one, so that a row read
// step after step keeps one wrapper and the member wrappers it holds. Recent ones are kept (each
// with its value) up to a bound; releaseMemberDictionaryWrappers lets them all go.
pybind11::object wrapMemberDictionary(const qrn::ConstantSP& value);
// The same for the member at `position` of a conversion that lists a dictionary's members in order:
// the wrapper at that place last time when it holds the same dictionary, else wrapMemberDictionary's.
pybind11::object wrapMemberDictionaryAt(size_t position, const qrn::ConstantSP& value);
void releaseMemberDictionaryWrappers();
// After a call that handed step values to Python returned: a member dictionary wrapper handed out
// that a reader still holds leaves the cache and no longer counts as the cache's (see
// Constant::heldByCache), so the dictionary's owner leaves that dictionary as it is. Also lets the
// idle dictionary views let go of what they walked. Interpreter lock held.
void settleMemberDictionaryWrappers();
void settleHandedOutWrappers();

// Spare wrappers: a call that hands values to Python and finds afterwards that nothing else holds
// a dictionary wrapper keeps it as a spare (keepSpare: true when kept, with a new reference; it then
// holds no value) and wraps a later dictionary with it (wrapWithSpare), so the callable cannot tell
// it from a new wrapper; the spare is then used up (emptied), else it stays and the value gets a new
// wrapper. Interpreter lock held.
class PellanDictionary;
struct SpareWrapper {
    PyObject* object = nullptr;
    PellanDictionary* dictionary = nullptr;  // the C++ object of `object`, found once
};
bool keepSpare(PyObject* wrapper, SpareWrapper& spare);
pybind11::object wrapWithSpare(const qrn::ConstantSP& value, SpareWrapper& spare);

// A result wrapper handed back again: the plain Vector wrapper a call returned last, when nothing
// else holds it any more (no other reference, no weak one), takes the new value and is returned
// again, so a call made in a loop makes no wrapper; else the value gets a new wrapper, kept in the
// old one's place. The caller cannot tell it from a new wrapper. Interpreter lock held.
class PellanVector;
struct KeptVector {
    PyObject* object = nullptr;
    PellanVector* vector = nullptr;  // the C++ object of `object`, found once
};
pybind11::object wrapVectorAgain(const qrn::ConstantSP& value, KeptVector& kept);
// Before the call that makes the next value: a kept wrapper nothing else holds lets go of its value,
// so that the value's maker may refill that value instead of making another.
void releaseKeptValue(KeptVector& kept);
void releaseKept(KeptVector& kept);

// Classes owned by other parts of the binding plug in here: the function
// bindings for FUNCTIONDEF, the meta-code bindings for CODE scalars, the
// streaming bindings for stream tables and engines (table types 1 and 19).
using ValueWrapper = pybind11::object (*)(const qrn::ConstantSP& value);
void setScalarWrapper(int type, ValueWrapper wrap);
void setTableWrapper(int tableType, ValueWrapper wrap);

}  // namespace vudore_vadezizi
