// The evaluator's bridge to the value core: literals, collection
// constructors, operators and truth tests. Only this unit includes the value
// classes, so the compiler stays light.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Concurrent.h"
#include "Constant.h"
#include "ScriptAst.h"

namespace qrn::script {

typedef ConstantSP (*OperatorFn)(Heap* heap, const ConstantSP& a, const ConstantSP& b);

// The value of a literal (a fresh object each call).
ConstantSP literalValue(const Literal& lit);
// A typed vector when every item is a scalar of one type (INT items with
// LONG or DOUBLE ones widen), else an ANY vector.
ConstantSP makeVector(std::vector<ConstantSP>& items);
// Always an ANY vector; it takes the items.
ConstantSP makeTuple(std::vector<ConstantSP>& items);
ConstantSP makeDictionary(std::vector<ConstantSP>& keys, std::vector<ConstantSP>& values);
ConstantSP makeString(const std::string& text);
ConstantSP makeBool(bool value);
// The INT code a script's upper-case constant stands for: type names (INT,
// DOUBLE[], ...), data forms (VECTOR, DICT, TABLE, ...), categories
// (INTEGRAL, ...) and object types (VAR, SHARED, DEF); null for other names.
ConstantSP namedConstant(const std::string& name);
// Renames the columns of the table `table(args)` made where names[i] is set:
// an argument that is a table brings all its columns, any other one.
void nameColumns(const ConstantSP& table, const std::vector<ConstantSP>& args, const std::vector<std::string>& names);
// The VOID null that leaves an end of a range open.
const ConstantSP& openEnd();
// The VOID nothing: the value of a statement without one.
const ConstantSP& nothing();

// The kernel of a unary or binary operator; null for Op values handled
// elsewhere (like, between, not in).
OperatorFn operatorFunction(Op op);
// An unboxed non-null INT, LONG, DOUBLE or BOOL scalar: the evaluator
// computes scalar arithmetic on these without making a value per step.
struct RawScalar {
    DATA_TYPE type;
    union {
        long long l;
        double d;
    };
};

// False unless value is a non-null INT, LONG, DOUBLE or BOOL scalar.
bool rawOf(const ConstantSP& value, RawScalar& out);
// The same for objects of the plain scalar classes only: a value of a class built on them
// (a named INT) keeps its own object.
bool rawOfPlain(const Constant& value, RawScalar& out);
// a op b for + - * and the comparisons, as the operator kernels compute it;
// false when the kernels must decide (overflow, a non-finite result,
// arithmetic on BOOL operands, other operators).
bool rawArithmetic(Op op, const RawScalar& a, const RawScalar& b, RawScalar& out);
// Whether op is one that rawArithmetic may handle.
bool isRawOperator(Op op);
ConstantSP box(const RawScalar& r);
// Writes r into value when value is a plain scalar of r's type that nothing
// but its known holders refers to (its count is `holders`): no new value, no
// count updates.
bool assignRawInPlace(const ConstantSP& value, const RawScalar& r, int holders = 1);

// What d[k] = number with a constant k last wrote in place: the dictionary,
// its version then and the entry's value. While the version stands the entry
// is the same object, so the next write skips the lookup. A sequence count
// keeps threads running the same code from reading a half-written memory.
struct EntryCache {
    std::atomic<unsigned> seq{0};
    std::atomic<const Constant*> dict{nullptr};
    std::atomic<unsigned long long> version{0};
    std::atomic<Constant*> value{nullptr};
};
// Where a site reading or writing d[k] last found a text key among a dictionary's slots: the
// next lookup tries that slot and the one after it before hashing. Any value is safe (the slot's
// key is compared), so threads running the same code need no more than an atomic word.
struct SlotHint {
    std::atomic<int> slot{-1};
};
// dict[key] = r in place for a dictionary and a scalar key, as
// assignRawInPlace does for the entry; false when the entry must be replaced.
// cache may be null (a key that is not constant).
bool assignEntryRaw(EntryCache* cache, const ConstantSP& dict, const ConstantSP& key, const RawScalar& r,
                    SlotHint* hint = nullptr);
// dict[key] of a text-keyed dictionary of ANY values (not synchronised) as the stored object itself,
// no new reference, through the site's hint; null when the general read must answer (other
// dictionaries and keys, a missing key). Valid until the dictionary changes.
const ConstantSP* entryRef(const ConstantSP& dict, const ConstantSP& key, SlotHint& hint);
// dict[key] of a text-keyed dictionary of BOOL, INT, LONG or DOUBLE values as a plain scalar, through
// the site's hint, without a value object; false when the general read must answer (other values,
// a missing key or a null).
bool readNumberEntry(const ConstantSP& dict, const ConstantSP& key, SlotHint& hint, RawScalar& out);
// What a text-keyed read found: nothing (the general read must answer), the stored object (`entry`),
// or a plain scalar (`raw`; `entry` set too when it is a stored object).
enum class TextRead : unsigned char { None, Entry, Raw };
// entryRef, then readNumberEntry, with the key's text found once.
TextRead readTextKeyed(const ConstantSP& dict, const ConstantSP& key, SlotHint& hint, const ConstantSP*& entry,
                       RawScalar& raw);
// dict[key] = r in place into such a dictionary whose values are of r's type and that has the key;
// false when the general write must decide.
bool writeNumberEntry(const ConstantSP& dict, const ConstantSP& key, SlotHint& hint, const RawScalar& r);
// a op b through rawArithmetic; null when the kernels must decide.
ConstantSP scalarArithmetic(Op op, const ConstantSP& a, const ConstantSP& b);
ConstantSP index(Heap* heap, const ConstantSP& value, const ConstantSP& idx, SlotHint* hint = nullptr);
// value[idx] or value.name read by an expression (not written through): a
// table another thread may append to is read at one length, from storage
// kept alive for the reader.
ConstantSP readIndex(Heap* heap, const ConstantSP& value, const ConstantSP& idx, SlotHint* hint = nullptr);
// value[idx] as the object of an assignment (t.x in t.x[0] = 1): the part itself, which the
// assignment writes through. A keyed table refuses a key column (its index would go stale), a
// stream table any column: its rows never change.
ConstantSP writeIndex(Heap* heap, const ConstantSP& value, const ConstantSP& idx, SlotHint* hint = nullptr);
// The lock of `value` when it is a table another thread may append to (shared, an engine's
// output), held while an assignment writes an element of one of its columns; no lock otherwise.
LockGuard<Mutex> lockTableForWrite(const ConstantSP& value);
// value[idx] = item, in place.
void assignIndex(Heap* heap, const ConstantSP& value, const ConstantSP& idx, const ConstantSP& item,
                 SlotHint* hint = nullptr);
ConstantSP makePair(Heap* heap, const ConstantSP& first, const ConstantSP& second);

// Where obj.name found its attribute in the class of the JIT instances it read last: that
// class's id and the attribute's position, packed (0 while none is known).
struct MemberCache {
    std::atomic<unsigned long long> packed{0};
    SlotHint entry;  // the name's slot in the text-keyed dictionaries read there
};
// obj.name read by an expression (`name` a STRING of `text`): an attribute of a JIT instance
// straight from its cell (a plain non-null numeric or BOOL cell as `raw`, true), a text-keyed
// dictionary's entry by `text`, anything else as readIndex reads it (into `value`; true when that
// is a plain scalar, read into `raw` too).
bool readMember(Heap* heap, const ConstantSP& obj, const ConstantSP& name, const std::string& text, MemberCache& cache,
                RawScalar& raw, ConstantSP& value);
// obj.name = r into a JIT instance's attribute, converted to its declared kind as an assignment
// of the boxed value is; false for any other object.
bool writeMemberRaw(const ConstantSP& obj, const ConstantSP& name, MemberCache& cache, const RawScalar& r);

// Writes element i of a STRING or SYMBOL vector into `cur` in place when `cur` is a plain
// string of that type that nothing else holds; false otherwise.
bool rewriteTextElement(const ConstantSP& cur, const ConstantSP& vec, INDEX i);

// A condition: a scalar whose boolean value is true; null is false.
// Throws for a value that is not a scalar.
bool isTrue(const ConstantSP& value);

}  // namespace qrn::script
