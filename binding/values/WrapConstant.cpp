#include "values/WrapConstant.h"

#include <sys/mman.h>

#include <atomic>
#include <new>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "AnyVector.h"
#include "BasicTable.h"
#include "SystemUtil.h"
#include "Table.h"
#include "Concurrent.h"
#include "Exceptions.h"
#include "HeldStorage.h"
#include "module/BindExceptions.h"
#include "module/InterpreterExit.h"
#include "values/Containers.h"
#include "values/ScalarValues.h"

namespace vudore_vadezizi {

namespace {

// The new Python object owns the wrapper, which holds one more reference.
template <class W>
py::object make(const ConstantSP& value) {
    return py::cast(W(value), py::return_value_policy::move);
}

ValueWrapper scalarWrappers[256];
ValueWrapper tableWrappers[32];

// The host has no handle values of its own kind yet: every HANDLE is Unknown.
int handleTypeOf(const ConstantSP&) { return -1; }

}  // namespace

namespace {

// Wrappers by the dictionary they hold, and the ring of references that keeps them: a value listed
// stays alive, so its address names it until its wrapper leaves the ring. Interpreter lock held.
//
// A wrapper made here marks its dictionary as held by a cache (heldByCache): an owner that refills
// the dictionary in place for its next step (a step's row) may go on doing so while only this cache
// holds the wrapper. The wrappers handed out are listed; when the caller lets go of the values
// (settleMemberDictionaryWrappers), one a reader still holds leaves the cache and stops marking its
// dictionary, so the owner sees it held and reads the next step into a new one.
struct MemberDictionaries {
    static constexpr size_t kKept = 8192;  // a step of a few thousand symbols, message and indicator rows
    struct Entry {
        const qrn::Constant* value = nullptr;
        PyObject* object = nullptr;
        PellanDictionary* wrapper = nullptr;  // object's C++ object
    };
    std::unordered_map<const qrn::Constant*, Entry> byValue;
    std::vector<Entry> ring;
    size_t next = 0;
    // The wrappers at the places of the last ordered listing (a step's rows in the step's order),
    // each holding its value; a place is found without hashing.
    std::vector<Entry> byPosition;
    // Handed out since the last settle, each with a reference of this list.
    std::vector<Entry> handedOut;
};

// Never destroyed: at exit the wrappers may outlive the interpreter.
MemberDictionaries& memberDictionaries() {
    static auto* kept = new MemberDictionaries();
    return *kept;
}

void keepRef(const MemberDictionaries::Entry& e) {
    Py_INCREF(e.object);
    ++e.wrapper->cacheRefs;
}

void dropRef(const MemberDictionaries::Entry& e) {
    --e.wrapper->cacheRefs;
    Py_DECREF(e.object);
}

const py::object& handOut(const MemberDictionaries::Entry& e, const py::object& wrapper) {
    if (!e.wrapper->handedOut) {
        e.wrapper->handedOut = true;
        Py_INCREF(e.object);
        memberDictionaries().handedOut.push_back(e);
    }
    return wrapper;
}

}  // namespace

py::object wrapMemberDictionary(const ConstantSP& value) {
    MemberDictionaries& kept = memberDictionaries();
    // Read outside any call that settles them: the list stays bounded.
    if (kept.handedOut.size() >= MemberDictionaries::kKept) settleMemberDictionaryWrappers();
    auto found = kept.byValue.find(value.get());
    if (found != kept.byValue.end()) {
        py::object wrapper = py::reinterpret_borrow<py::object>(found->second.object);
        return handOut(found->second, wrapper);
    }
    py::object wrapper = wrapConstant(value);
    MemberDictionaries::Entry entry{value.get(), wrapper.ptr(), &wrapper.cast<PellanDictionary&>()};
    // A value another cache marks already stays unmarked here: its owner then sees this wrapper.
    if (!value->heldByCache()) {
        value->setHeldByCache(true);
        entry.wrapper->marksValue = true;
    }
    keepRef(entry);
    kept.byValue[entry.value] = entry;
    handOut(entry, wrapper);
    if (kept.ring.size() < MemberDictionaries::kKept) {
        kept.ring.push_back(entry);
        return wrapper;
    }
    std::swap(kept.ring[kept.next], entry);
    kept.next = (kept.next + 1) % MemberDictionaries::kKept;
    // The oldest leaves: its value may go with it.
    auto old = kept.byValue.find(entry.value);
    if (old != kept.byValue.end() && old->second.object == entry.object) {
        kept.byValue.erase(old);
        entry.wrapper->unmarkValue();
    }
    dropRef(entry);
    return wrapper;
}

py::object wrapMemberDictionaryAt(size_t position, const ConstantSP& value) {
    MemberDictionaries& kept = memberDictionaries();
    if (position < kept.byPosition.size() && kept.byPosition[position].value == value.get()) {
        const MemberDictionaries::Entry& e = kept.byPosition[position];
        py::object wrapper = py::reinterpret_borrow<py::object>(e.object);
        return handOut(e, wrapper);
    }
    py::object wrapper = wrapMemberDictionary(value);
    if (position >= MemberDictionaries::kKept) return wrapper;
    if (position >= kept.byPosition.size()) kept.byPosition.resize(position + 1);
    MemberDictionaries::Entry entry{value.get(), wrapper.ptr(), &wrapper.cast<PellanDictionary&>()};
    keepRef(entry);
    MemberDictionaries::Entry old = std::exchange(kept.byPosition[position], entry);
    if (old.object != nullptr) dropRef(old);
    return wrapper;
}

void settleMemberDictionaryWrappers() {
    MemberDictionaries& kept = memberDictionaries();
    if (kept.handedOut.empty()) return;
    std::vector<MemberDictionaries::Entry> handed;
    handed.swap(kept.handedOut);
    // Wrappers readers hold leave the places in one walk over them, however many there are.
    std::unordered_set<PyObject*> leaving;
    for (const MemberDictionaries::Entry& e : handed) {
        e.wrapper->handedOut = false;
        // The list's own reference aside, a reference beyond the cache's is a reader's.
        bool held = Py_REFCNT(e.object) - 1 > e.wrapper->cacheRefs || weaklyReferenced(e.object);
        if (held && e.wrapper->heldValue()) {
            e.wrapper->unmarkValue();
            auto found = kept.byValue.find(e.value);
            if (found != kept.byValue.end() && found->second.object == e.object) kept.byValue.erase(found);
            leaving.insert(e.object);
        }
    }
    if (!leaving.empty())
        for (MemberDictionaries::Entry& slot : kept.byPosition)
            if (slot.object != nullptr && leaving.count(slot.object)) {
                MemberDictionaries::Entry old = std::exchange(slot, MemberDictionaries::Entry{});
                dropRef(old);
            }
    for (const MemberDictionaries::Entry& e : handed) Py_DECREF(e.object);
}

void releaseMemberDictionaryWrappers() {
    MemberDictionaries& kept = memberDictionaries();
    std::vector<MemberDictionaries::Entry> ring;
    std::vector<MemberDictionaries::Entry> byPosition;
    std::vector<MemberDictionaries::Entry> handed;
    ring.swap(kept.ring);
    byPosition.swap(kept.byPosition);
    handed.swap(kept.handedOut);
    kept.byValue.clear();
    kept.next = 0;
    for (auto& entry : ring) {
        entry.wrapper->unmarkValue();
        dropRef(entry);
    }
    for (auto& entry : byPosition)
        if (entry.object != nullptr) dropRef(entry);
    for (auto& entry : handed) {
        entry.wrapper->handedOut = false;
        Py_DECREF(entry.object);
    }
}

namespace {

PyTypeObject* typeOf(const py::object& type) { return reinterpret_cast<PyTypeObject*>(type.ptr()); }

}  // namespace

bool keepSpare(PyObject* wrapper, SpareWrapper& spare) {
    static PyTypeObject* dictionary = typeOf(py::type::of<PellanDictionary>());
    // Another holder, or a weak reference, would see the wrapper live on.
    if (spare.object != nullptr || Py_TYPE(wrapper) != dictionary || Py_REFCNT(wrapper) != 1 ||
        weaklyReferenced(wrapper))
        return false;
    spare.dictionary = &py::handle(wrapper).cast<PellanDictionary&>();
    spare.dictionary->forgetHash();
    spare.dictionary->rebind(ConstantSP());
    Py_INCREF(wrapper);
    spare.object = wrapper;
    return true;
}

py::object wrapWithSpare(const ConstantSP& value, SpareWrapper& spare) {
    if (spare.object == nullptr || !value || value->getForm() != qrn::DF_DICTIONARY) return wrapConstant(value);
    spare.dictionary->rebind(value);
    spare.dictionary = nullptr;
    return py::reinterpret_steal<py::object>(std::exchange(spare.object, nullptr));
}

py::object wrapVectorAgain(const ConstantSP& value, KeptVector& kept) {
    static PyTypeObject* vector = typeOf(py::type::of<PellanVector>());
    // Only values the plain Vector class wraps.
    if (!value || value->getForm() != qrn::DF_VECTOR || (value->getType() & 0xC0) || value->getType() == qrn::DT_ANY)
        return wrapConstant(value);
    if (kept.object != nullptr && Py_REFCNT(kept.object) == 1 && !weaklyReferenced(kept.object)) {
        kept.vector->forgetHash();
        kept.vector->rebind(value);
        return py::reinterpret_borrow<py::object>(kept.object);
    }
    py::object made = wrapVector(value);
    if (Py_TYPE(made.ptr()) != vector) return made;
    releaseKept(kept);
    kept.vector = &made.cast<PellanVector&>();
    kept.object = made.inc_ref().ptr();
    return made;
}

void releaseKeptValue(KeptVector& kept) {
    if (kept.object != nullptr && Py_REFCNT(kept.object) == 1 && !weaklyReferenced(kept.object)) {
        kept.vector->forgetHash();
        kept.vector->rebind(ConstantSP());
    }
}

void releaseKept(KeptVector& kept) {
    kept.vector = nullptr;
    Py_CLEAR(kept.object);
}

void setScalarWrapper(int type, ValueWrapper wrap) { scalarWrappers[type & 0xFF] = wrap; }

void setTableWrapper(int tableType, ValueWrapper wrap) {
    if (tableType >= 0 && tableType < 32) tableWrappers[tableType] = wrap;
}

py::object wrapScalar(const ConstantSP& value) {
    if (ValueWrapper wrap = scalarWrappers[value->getType()]) return wrap(value);
    switch (value->getType()) {
        case qrn::DT_VOID:
            // Every VOID comes back as the null VOID: the live NULL_VALUE object
            // when Python holds one, else a new Void sharing its value.
            return py::cast(PellanVoid::NULL_VALUE, py::return_value_policy::copy);
        case qrn::DT_BOOL: return make<PellanBool>(value);
        case qrn::DT_CHAR: return make<PellanChar>(value);
        case qrn::DT_SHORT: return make<PellanShort>(value);
        case qrn::DT_INT: return make<PellanInt>(value);
        case qrn::DT_LONG: return make<PellanLong>(value);
        case qrn::DT_DATE: return make<PellanDate>(value);
        case qrn::DT_MONTH: return make<PellanMonth>(value);
        case qrn::DT_TIME: return make<PellanTime>(value);
        case qrn::DT_MINUTE: return make<PellanMinute>(value);
        case qrn::DT_SECOND: return make<PellanSecond>(value);
        case qrn::DT_DATETIME: return make<PellanDateTime>(value);
        case qrn::DT_TIMESTAMP: return make<PellanTimestamp>(value);
        case qrn::DT_NANOTIME: return make<PellanNanoTime>(value);
        case qrn::DT_NANOTIMESTAMP: return make<PellanNanoTimestamp>(value);
        case qrn::DT_FLOAT: return make<PellanFloat>(value);
        case qrn::DT_DOUBLE: return make<PellanDouble>(value);
        case qrn::DT_STRING: return make<PellanString>(value);
        case qrn::DT_UUID: return make<PellanUuid>(value);
        case qrn::DT_HANDLE:
            return handleTypeOf(value) == 3 ? make<PellanHandle>(value) : make<PellanUnknown>(value);
        case qrn::DT_RESOURCE: return make<PellanResource>(value);
        case qrn::DT_DATEHOUR: return make<PellanDateHour>(value);
        case qrn::DT_IPADDR: return make<PellanIpaddr>(value);
        case qrn::DT_INT128: return make<PellanInt128>(value);
        case qrn::DT_BLOB: return make<PellanBlob>(value);
        case qrn::DT_POINT: return make<PellanPoint>(value);
        case qrn::DT_DURATION: return make<PellanDuration>(value);
        case qrn::DT_DECIMAL32: return make<PellanDecimal32>(value);
        case qrn::DT_DECIMAL64: return make<PellanDecimal64>(value);
        case qrn::DT_DECIMAL128: return make<PellanDecimal128>(value);
        // FUNCTIONDEF and CODE get their classes with the function and
        // meta-code bindings; until then they come back as Unknown.
        default: return make<PellanUnknown>(value);
    }
}

py::object wrapVector(const ConstantSP& value) {
    const int type = value->getType();
    if (type & 0xC0) return make<PellanArrayVector>(value);
    if (type == qrn::DT_ANY) return make<PellanAnyVector>(value);
    return make<PellanVector>(value);
}

void lockTable(const ConstantSP& value) {
    if (value.isNull() || !value->isTable()) return;
    if (auto* basic = dynamic_cast<qrn::BasicTable*>(value.get())) basic->enableLock();
}

namespace {

// The lock of a table with one; each table class is looked up once per thread (a strategy reads
// columns of the same kind of table every step).
qrn::Mutex* lockOf(const ConstantSP& value) {
    if (value.isNull() || value->getForm() != qrn::DF_TABLE) return nullptr;
    thread_local const std::type_info* basicClass = nullptr;
    thread_local const std::type_info* otherClass = nullptr;
    const auto& table = static_cast<const qrn::Table&>(*value);
    const std::type_info& cls = typeid(table);
    if (&cls == otherClass) return nullptr;
    if (&cls == basicClass) return static_cast<const qrn::BasicTable&>(table).getLock();
    auto* basic = dynamic_cast<const qrn::BasicTable*>(&table);
    (basic != nullptr ? basicClass : otherClass) = &cls;
    return basic == nullptr ? nullptr : basic->getLock();
}

}  // namespace

EngineLockHold::EngineLockHold(qrn::Mutex* lock) {
    if (lock == nullptr) return;
    // Waited for with the interpreter lock let go, and never held while the interpreter lock is taken
    // back: the holder may be waiting for the interpreter lock itself.
    while (!lock->tryLock()) {
        if (!PyGILState_Check()) {
            lock->lock();
            break;
        }
        ReleasedInterpreter unlocked;
        lock->lock();
        lock->unlock();
    }
    lock_ = lock;
}

void EngineLockHold::release() {
    if (lock_ != nullptr) lock_->unlock();
    lock_ = nullptr;
}

TableHold::TableHold(const ConstantSP& value) : table_(value), hold_(lockOf(value)) {}

ConstantSP readViewHeld(const ConstantSP& value) {
    TableHold hold(value);
    return qrn::readView(value);
}

bool mayHoldTables(const ConstantSP& value) {
    if (value.isNull() || value->getType() != qrn::DT_ANY) return false;
    const int form = value->getForm();
    return form == qrn::DF_VECTOR || form == qrn::DF_DICTIONARY;
}

namespace {

bool anyTuple(const ConstantSP& value) {
    return value->getForm() == qrn::DF_VECTOR && value->getType() == qrn::DT_ANY &&
           dynamic_cast<const qrn::AnyVector*>(value.get()) != nullptr;
}

// A table of the same rows whose columns share the table's storage.
ConstantSP tableShare(const ConstantSP& value) {
    auto* basic = dynamic_cast<const qrn::BasicTable*>(value.get());
    if (basic == nullptr) return value;
    // A caller may hold the interpreter lock (a delivery round of a subscription).
    TableHold hold(value);
    // A keyed table's share keeps its keys: a copy (a view has none).
    if (basic->getKeyColumnCount() > 0) return value->getValue();
    if (basic->getLock() != nullptr) return ConstantSP(basic->readView());
    const int n = basic->columns();
    std::vector<ConstantSP> columns;
    std::vector<std::string> names;
    columns.reserve(n);
    names.reserve(n);
    for (int i = 0; i < n; ++i) {
        columns.push_back(qrn::shareValue(basic->getColumn(i)));
        names.push_back(basic->getColumnName(i));
    }
    auto* share = new qrn::BasicTable(columns, names);
    share->setName(basic->getName());
    return ConstantSP(share);
}

// The shares made so far in one walk, by what they share: a value reached twice gets one share. A
// tuple still being walked is there with no share yet.
using MadeShares = std::unordered_map<const qrn::Constant*, ConstantSP>;

// Tuples and dictionaries of any values are walked into; any other value is shared where it is.
bool walkedInto(const ConstantSP& value) {
    if (value.isNull()) return false;
    return anyTuple(value) || (value->getForm() == qrn::DF_DICTIONARY && value->getType() == qrn::DT_ANY);
}

ConstantSP shareOfPart(const ConstantSP& value, bool held) {
    if (value.isNull() || !held) return value;
    const int form = value->getForm();
    if (form == qrn::DF_TABLE) return tableShare(value);
    if (form == qrn::DF_DICTIONARY) {
        // Its values are held in the dictionary's own storage: the share is a copy of them.
        ConstantSP share = value->getInstance();
        ConstantSP keys = value->keys();
        if (keys->size() > 0 && !share->set(keys, value->values())) return value->getValue();
        return share;
    }
    return qrn::isShareable(*value) ? qrn::shareValue(value) : value;
}

// One tuple or dictionary of the walk, its members shared so far.
struct SharedContainer {
    ConstantSP value;
    bool held;
    bool tuple;
    ConstantSP keys;
    ConstantSP share;  // a dictionary's, made before its members: one holding itself holds the share
    std::vector<ConstantSP> members;
    qrn::INDEX next = 0;
    qrn::INDEX size = 0;
    bool changed;
};

SharedContainer openContainer(const ConstantSP& value, bool held, MadeShares& made) {
    SharedContainer c{value, held, anyTuple(value), ConstantSP(), ConstantSP(), {}, 0, 0, held};
    if (c.tuple) {
        c.size = static_cast<qrn::INDEX>(static_cast<const qrn::AnyVector&>(*value).items().size());
        made.emplace(value.get(), ConstantSP());
    } else {
        c.keys = value->keys();
        c.size = c.keys->size();
        c.share = value->getInstance();
        made.emplace(value.get(), c.share);
    }
    c.members.reserve(c.size);
    return c;
}

ConstantSP closeContainer(SharedContainer& c, MadeShares& made) {
    if (!c.changed) {
        made.erase(c.value.get());
        return c.value;
    }
    if (c.tuple) {
        const auto& any = static_cast<const qrn::AnyVector&>(*c.value);
        auto* list = new qrn::AnyVector(std::move(c.members), any.isTuple(), any.getType());
        list->setForm(any.getForm());
        made[c.value.get()] = list;
        return ConstantSP(list);
    }
    if (c.size > 0 && !c.share->set(c.keys, new qrn::AnyVector(std::move(c.members), false)))
        return c.value->getValue();
    return c.share;
}

}  // namespace

ConstantSP nestedShare(const ConstantSP& value, bool held) {
    if (!walkedInto(value)) return shareOfPart(value, held);
    MadeShares made;
    // A stack of its own, not recursion: a value may be nested far deeper than a thread's stack.
    std::vector<SharedContainer> open;
    open.push_back(openContainer(value, held, made));
    for (;;) {
        SharedContainer& c = open.back();
        if (c.next < c.size) {
            const qrn::INDEX i = c.next++;
            // One handle more than the container's: the one read here (and, by key, the reader's).
            ConstantSP member = c.tuple ? static_cast<const qrn::AnyVector&>(*c.value).items()[i]
                                        : c.value->getMember(c.keys->get(i));
            const bool memberHeld = c.held || member.count() > (c.tuple ? 2 : 3);
            ConstantSP share;
            auto found = member.isNull() ? made.end() : made.find(member.get());
            if (found != made.end()) {
                if (found->second.isNull())
                    throw qrn::RuntimeException("A tuple that holds itself can't be handed over as a share");
                share = found->second;
            } else if (walkedInto(member)) {
                open.push_back(openContainer(member, memberHeld, made));
                continue;
            } else {
                share = shareOfPart(member, memberHeld);
            }
            c.changed = c.changed || share.get() != member.get();
            c.members.push_back(std::move(share));
            continue;
        }
        ConstantSP done = closeContainer(c, made);
        const qrn::Constant* original = c.value.get();
        open.pop_back();
        if (open.empty()) return done;
        SharedContainer& parent = open.back();
        parent.changed = parent.changed || done.get() != original;
        parent.members.push_back(std::move(done));
    }
}

void ownAnswer(ConstantSP& result, bool answersVariable) {
    if (answersVariable || result.isNull()) return;
    // A tuple or dictionary, even one made for the answer, may hold values the caller still holds.
    if (anyTuple(result) || result->getForm() == qrn::DF_DICTIONARY) {
        result = nestedShare(result, result.count() > 1);
        return;
    }
    if (result.count() <= 1 || !qrn::isShareable(*result)) return;
    result = qrn::shareValue(result);
}

namespace {

// The tables among a tuple's elements or a dictionary's values, at any depth; each container once,
// so that one holding itself ends. A stack of its own, not recursion: an answer may be nested far
// deeper than a thread's stack, and is still answered.
void lockNestedTables(const ConstantSP& root, std::unordered_set<const qrn::Constant*>& seen) {
    std::vector<ConstantSP> pending{root};
    while (!pending.empty()) {
        ConstantSP value = std::move(pending.back());
        pending.pop_back();
        if (value.isNull()) continue;
        const int form = value->getForm();
        if (form == qrn::DF_TABLE) {
            lockTable(value);
            continue;
        }
        const bool tuple = form == qrn::DF_VECTOR && value->getType() == qrn::DT_ANY;
        const bool dictionary = form == qrn::DF_DICTIONARY && value->getType() == qrn::DT_ANY;
        if ((!tuple && !dictionary) || !seen.insert(value.get()).second) continue;
        if (tuple) {
            for (qrn::INDEX i = 0, n = value->size(); i < n; ++i) pending.push_back(value->get(i));
            continue;
        }
        // The members themselves, by key: values() would copy each one whole.
        ConstantSP keys = value->keys();
        for (qrn::INDEX i = 0, n = keys->size(); i < n; ++i) pending.push_back(value->getMember(keys->get(i)));
    }
}

}  // namespace

void lockReachedTables(const ConstantSP& value) {
    if (value.isNull()) return;
    const int form = value->getForm();
    // Only tuples and dictionaries of any values hold tables.
    if (form != qrn::DF_TABLE && !((form == qrn::DF_VECTOR || form == qrn::DF_DICTIONARY) && value->getType() == qrn::DT_ANY))
        return;
    if (form == qrn::DF_TABLE) {
        // Even a query's answer, that only Python holds: two Python threads may read it while a third
        // appends, and the lock must be there before the first of them reads.
        lockTable(value);
        return;
    }
    std::unordered_set<const qrn::Constant*> seen;
    lockNestedTables(value, seen);
}

namespace {

// Enough for a wrapper, its Python object (a new arena of the object allocator) and the locks of an
// answer's tables. Mapped, not touched: under an address-space or data limit it is memory the
// process may no longer take, given back when the way back needs it.
constexpr size_t kHandOverReserve = size_t(2) << 20;
std::atomic<void*> handOverReserve{nullptr};

}  // namespace

void reserveHandOver() {
    if (handOverReserve.load(std::memory_order_acquire) != nullptr) return;
    void* block = mmap(nullptr, kHandOverReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw qrn::MemoryException();
    void* none = nullptr;
    if (!handOverReserve.compare_exchange_strong(none, block, std::memory_order_acq_rel))
        munmap(block, kHandOverReserve);
}

bool releaseHandOverReserve() {
    void* block = handOverReserve.exchange(nullptr, std::memory_order_acq_rel);
    if (block == nullptr) return false;
    munmap(block, kHandOverReserve);
    return true;
}

bool failedForMemory(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const qrn::MemoryException&) {
        return true;
    } catch (py::error_already_set& e) {
        return e.matches(PyExc_MemoryError);
    } catch (...) {
        return false;
    }
}

py::object wrapTable(const ConstantSP& value) {
    lockReachedTables(value);
    auto* table = dynamic_cast<const qrn::Table*>(value.get());
    int tableType = table ? table->getTableType() : 0;
    if (tableType >= 0 && tableType < 32 && tableWrappers[tableType]) return tableWrappers[tableType](value);
    return make<PellanTable>(value);
}

py::object wrapConstant(const ConstantSP& value) {
    if (!value) throw BindInterfaceException("Invalid Reference of Object.");
    switch (value->getForm()) {
        case qrn::DF_SCALAR: return wrapScalar(value);
        case qrn::DF_VECTOR: return wrapVector(value);
        case qrn::DF_PAIR: return make<PellanPair>(value);
        case qrn::DF_MATRIX: return make<PellanMatrix>(value);
        case qrn::DF_SET: return make<PellanSet>(value);
        case qrn::DF_DICTIONARY: return make<PellanDictionary>(value);
        case qrn::DF_TABLE: return wrapTable(value);
        default: return make<PellanUnknown>(value);
    }
}

}  // namespace vudore_vadezizi
