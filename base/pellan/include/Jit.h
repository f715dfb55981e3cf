// Value cells and class instances shared between JIT-compiled code and the
// interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OOClass.h"

namespace qrn {
namespace Avolt {

// Kind of a cell. Codes 11 and 12 refer to an engine value instead of
// holding one; every attribute kept as an engine value uses COUNTER.
enum ValueType : int32_t {
    BOOL = 0,
    CHAR = 1,
    SHORT = 2,
    INT = 3,
    LONG = 4,
    TIME = 5,
    TIMESTAMP = 6,
    SECOND = 7,
    DATE = 8,
    FLOAT = 9,
    DOUBLE = 10,
    DECIMAL64 = 11,
    COUNTER = 12,
};

// Name of a cell kind; "UNKNOWN" for a code without one.
const std::string& ValueTypeToString(int code);

// Cell kind of an engine type and form: scalars of the plain kinds map to
// themselves, everything else to COUNTER.
ValueType cellTypeOf(DATA_TYPE type, DATA_FORM form);

// One cell: 16 bytes, read by JIT code directly.
struct AvoltValue {
    static constexpr uint32_t NULL_FLAG = 1;

    ValueType type;
    uint32_t flags;
    union {
        char b;
        short s;
        int i;
        long long l;
        float f;
        double d;
        Constant* obj;
        uint64_t bits;
    } payload;

    AvoltValue() : type(BOOL), flags(0) { payload.bits = 0; }

    bool isNull() const { return flags & NULL_FLAG; }
    // true: the null of the cell's kind (for 11 and 12 the referenced value's
    // setNull()); false: clears the mark and keeps the payload.
    void setNull(bool isNull);
    // A new engine value for the cell. With `release` the cell's own
    // reference to an engine value is handed to the result.
    ConstantSP toConstantSP(bool release) const;
    // Converts `source` to the kind of `destination` (attribute `attributeIndex`
    // of `cls`, named in errors) and stores it; the destination's flags stay.
    static void castAssignment(AvoltValue& destination, const AvoltValue& source, QuorinClass* cls,
                               int attributeIndex);
    // The cell of an engine value: plain scalars by value (nulls marked), anything else as a
    // COUNTER pointing at the value, which the caller keeps alive.
    static AvoltValue fromConstantSP(const ConstantSP& value);
};
static_assert(sizeof(AvoltValue) == 16, "a cell is 16 bytes");

class JITQuorinInstance;

// Where an instance's cells left pending come from: a row of some table, written into the
// instance on its first cell access.
class JitRowSource {
public:
    virtual ~JitRowSource() = default;
    // Writes row `row`'s pending cells into `instance`, whose pending mark is already cleared.
    virtual void fillRow(JITQuorinInstance& instance, long long row) const = 0;
};

// An instance of a QuorinClass keeping one cell per attribute: the first
// eight inline, the rest in arrays. Cells of kind COUNTER are kept alive by
// the holder of the same position.
class JITQuorinInstance : public OOInstance {
public:
    static constexpr int INLINE_ATTRIBUTES = 8;

    explicit JITQuorinInstance(const QuorinClassSP& cls);
    ~JITQuorinInstance() override;

    int getClassId() const { return classId_; }
    int getAttributeCount() const { return attributeCount_; }
    const AvoltValue& getAttribute(int index) const { return *cell(index); }
    // Stores one attribute, converting to its declared kind; the cell's flags
    // (its null mark) follow `value`.
    void setAttribute(int index, const AvoltValue& value);
    // Stores an engine value into attribute `index` as set does with a position key.
    void setValue(int index, const ConstantSP& value);
    // The attribute's own cell, for writes in place without a conversion. Only for plain
    // kinds: a COUNTER attribute is replaced through setAttribute, which keeps its value alive.
    AvoltValue& getAttributeRef(int index) {
        checkIndex(index);
        return *cell(index);
    }

    // Leaves cells to `source`: its row `row` is written into them at the first access of any cell
    // (a message most strategies never read costs nothing). Who marks an instance resolves the
    // mark, by materialise() or dropPending(), before the source goes or reads other rows.
    void setPending(const JitRowSource* source, long long row) {
        pendingSource_ = source;
        pendingRow_ = row;
    }
    bool isPending() const { return pendingSource_ != nullptr; }
    void materialise() const {
        if (pendingSource_ != nullptr) fillPending();
    }
    void dropPending() { pendingSource_ = nullptr; }
    // A cell the source never leaves pending (a row's key), read without filling the others.
    const AvoltValue& peekAttribute(int index) const { return *cellAsIs(index); }

    using Constant::getMember;
    using Constant::getScript;
    using Constant::getString;
    using Constant::getValue;
    using Constant::get;
    using Constant::set;
    using Constant::serialize;

    ConstantSP getValue() const override;
    ConstantSP getInstance() const override { return getValue(); }
    std::string getScript() const override { return getString(); }
    std::string getString() const override;
    ConstantSP getMember(const std::string& name) const override;
    ConstantSP getMember(const ConstantSP& key) const override { return getMember(key->getString()); }
    ConstantSP get(const ConstantSP& key) const override { return getMember(key); }
    bool set(const ConstantSP& key, const ConstantSP& value) override;
    FunctionDefSP getMethod(const std::string& name) const override { return class_->getMethod(name); }
    FunctionDefSP getOperator(const std::string& name) const override { return class_->getOperator(name); }
    bool hasMethod(const std::string& name) const override { return class_->hasMethod(name); }
    DATA_TYPE getRawType() const override { return DT_OBJECT; }
    int serialize(const ByteArrayCodeBufferSP& buffer) const override;

private:
    JITQuorinInstance(const JITQuorinInstance& other);  // copies cells and holders
    void allocateExtraAttributes();                      // the arrays past the inline ones
    AvoltValue* cell(int index) const {
        if (pendingSource_ != nullptr) fillPending();
        return cellAsIs(index);
    }
    AvoltValue* cellAsIs(int index) const {
        return index < INLINE_ATTRIBUTES ? &cells_[index] : &extraCells_[index - INLINE_ATTRIBUTES];
    }
    void fillPending() const;
    ConstantSP* holder(int index) const;
    void checkIndex(int index) const {
        if (index < 0 || index >= attributeCount_) missingMember(std::to_string(index));
    }
    void checkIndex(int index, const std::string& name) const {
        if (index < 0 || index >= attributeCount_) missingMember(name);
    }
    [[noreturn]] void missingMember(const std::string& name) const;

    int classId_;
    int attributeCount_;
    // Beside the header: every cell access tests it.
    mutable const JitRowSource* pendingSource_ = nullptr;
    mutable AvoltValue cells_[INLINE_ATTRIBUTES];
    mutable ConstantSP holders_[INLINE_ATTRIBUTES];
    AvoltValue* extraCells_ = nullptr;
    ConstantSP* extraHolders_ = nullptr;
    mutable long long pendingRow_ = 0;
};

// While one lives on a thread, that thread runs a JIT version of a function (its native entry):
// the interpreter then calls functions with a registered native entry through that entry, as
// compiled code would. Scopes nest; values kept in one are released when it ends.
class JitVersionScope {
public:
    JitVersionScope();
    ~JitVersionScope();
    JitVersionScope(const JitVersionScope&) = delete;
    JitVersionScope& operator=(const JitVersionScope&) = delete;

private:
    std::vector<ConstantSP> kept_;
    JitVersionScope* outer_;
    friend void keepUntilJitVersionReturns(const ConstantSP& value);
};

// Whether the calling thread runs a JIT version now.
bool inJitVersion();

// Keeps a result that nothing else owns alive until the innermost JIT version returns; outside
// one, until the next value kept on this thread.
void keepUntilJitVersionReturns(const ConstantSP& value);

// Script functions holding a native entry now; at most 4096 hold one at a time, and an entry is
// given back when the last value of its function goes.
int liveScriptJitEntries();

// Calls a native entry with the arguments as cells and answers the result cell as a value (the
// nothing value when the entry wrote no cell). Errors of the entry reach the caller.
ConstantSP callAvoltEntry(AvoltJitFuncPtr entry, Heap* heap, const std::vector<ConstantSP>& args);

}  // namespace Avolt
}  // namespace qrn
