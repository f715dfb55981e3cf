/*
 * Gives every value its default behaviour, so a subclass overrides only what it supports. The
 * defaults are of a few kinds. Some overloads forward to a simpler overload, dropping a heap, an
 * index or a cell cap. Conversions and structural operations throw, batch reads and writes answer
 * false, and single-value setters do nothing. Decimal accessors throw with the value's type and
 * form. The shape defaults describe one scalar: size 1, one row, one column, and any index reads
 * the whole value.
 */
#include "Constant.h"

#include "Expression.h"

namespace qrn {

// A static empty string, so getStringRef can hand out a reference that outlives any call.
const std::string Constant::DEMPTY;

namespace {

// Both helpers throw, so the many methods below that are declared to return a value can end in
// them without a return.
[[noreturn]] void refuseOnConstant(const char* message) { throw RuntimeException(message); }

// The message names only the target type, as in "The object can't be converted to int scalar."
[[noreturn]] void cannotConvert(const char* word) {
    throw RuntimeException(std::string("The object can't be converted to ") + word + " scalar.");
}

}  // namespace

// Gives the type and form as plain numbers together with the method name, so the message shows
// which kind of value lacks the method.
void Constant::throwNotImplemented(const char* name) const {
    throw RuntimeException("Data type [" + std::to_string(static_cast<unsigned>(type_)) + "] form [" +
                           std::to_string(static_cast<unsigned>(getForm())) + "] does not implement `" + name + "`");
}

// 1-2
ConstantSP Constant::getValue(Heap*) { return getValue(); }
// Stores the value in out and returns the same pointer, so a caller can use either one.
ConstantSP Constant::getValue(Heap*, ConstantSP& out) {
    out = getValue();
    return out;
}
// There is no reference form by default: both overloads give a value, as getValue does.
ConstantSP Constant::getReference(Heap*) { return getValue(); }
// Stores into out and returns it.
ConstantSP Constant::getReference(Heap*, ConstantSP& out) {
    out = getValue();
    return out;
}
// 3
Constant::~Constant() = default;
// 5-8
std::string Constant::getScript(Heap*) const { return getScript(); }
// Drops the heap and serialises through the heap-free overload.
int Constant::serialize(Heap*, const ByteArrayCodeBufferSP& buffer) const { return serialize(buffer); }
// No value counts as large unless a subclass says so, and materialize is just getValue.
bool Constant::isLargeConstant() const { return false; }
ConstantSP Constant::materialize() const { return getValue(); }
// 9-10
ConstantSP Constant::optimize(Heap* heap, OptimizeContext& context) { return optimize(heap, context, ConstantSP()); }
// The two-argument form passes a null self, which makes this answer getValue; a self that is given
// comes back unchanged.
ConstantSP Constant::optimize(Heap*, OptimizeContext&, const ConstantSP& self) {
    // A value is already as simple as it gets.
    return self.isNull() ? getValue() : self;
}
// No component by default: an empty pointer.
ConstantSP Constant::getComponent() const { return ConstantSP(); }
// 11
void Constant::collectUserDefinedFunctions(std::unordered_map<std::string, FunctionDef*>&) const {}
// Classes are not collected here; only the functions map is passed on.
void Constant::collectUserDefinedFunctionsAndClasses(Heap*, std::unordered_map<std::string, FunctionDef*>& functions,
                                                     std::unordered_map<std::string, OOClass*>&) const {
    collectUserDefinedFunctions(functions);
}
// 12
ConstantSP Constant::getAttachment() const { return ConstantSP(); }
// No parent either; isDerived is false, and clearCache has nothing to clear.
ConstantSP Constant::getParent() const { return ConstantSP(); }
bool Constant::isDerived() const { return false; }
void Constant::clearCache() {}
// 13-15
ConstantSP Constant::getIterator(const ConstantSP&) const { refuseOnConstant("getIterator method not supported."); }
// next refuses just as getIterator does, so iterating a value without its own iterator throws at
// the first step.
ConstantSP Constant::next() { refuseOnConstant("next method not supported."); }
// The hash is the object's address, which matches equal: equal holds only for the same object
// unless a subclass overrides both.
uint64_t Constant::hash() const { return reinterpret_cast<uint64_t>(this); }
bool Constant::equal(const ConstantSP& other) const { return other.get() == this; }
// Naming is declined by answering false, not by throwing; Table overrides this.
bool Constant::tryName(const std::string&) { return false; }
bool Constant::isSystemObject() const { return false; }
// 16
char Constant::getBool() const { cannotConvert("boolean"); }
// Every scalar read throws a conversion error unless a subclass converts.
char Constant::getChar() const { cannotConvert("char"); }
short Constant::getShort() const { cannotConvert("short"); }
int Constant::getInt() const { cannotConvert("int"); }
long long Constant::getLong() const { cannotConvert("long"); }
INDEX Constant::getIndex() const { cannotConvert("index"); }
float Constant::getFloat() const { cannotConvert("float"); }
double Constant::getDouble() const { cannotConvert("double"); }
// 17-19
std::string Constant::getString(Heap*) const { return getString(); }
// Answers the shared empty string instead of throwing.
const std::string& Constant::getStringRef() const { return DEMPTY; }
int128 Constant::getInt128() const { cannotConvert("int128"); }
const unsigned char* Constant::getBinary() const { cannotConvert("int128"); }
// Not null by default; isNullOrEmpty and hasNull below forward to this.
bool Constant::isNull() const { return false; }
// 20
int Constant::getDecimal32(int) const { throwNotImplemented("getDecimal32"); }
// Decimal reads at any scale throw through throwNotImplemented, not with a conversion error.
long long Constant::getDecimal64(int) const { throwNotImplemented("getDecimal64"); }
int128 Constant::getDecimal128(int) const { throwNotImplemented("getDecimal128"); }
// 21
void Constant::setBool(char) {}
// Setters are no-ops: the value stays as it was and no error is raised.
void Constant::setChar(char) {}
void Constant::setShort(short) {}
void Constant::setInt(int) {}
void Constant::setLong(long long) {}
void Constant::setIndex(INDEX) {}
void Constant::setFloat(float) {}
void Constant::setDouble(double) {}
void Constant::setString(const QuorinString&) {}
void Constant::setBinary(const unsigned char*, int) {}
void Constant::setNull() {}
// 22
char Constant::getBool(INDEX) const { return getBool(); }
// Indexed reads ignore the index and read the scalar, so every position gives the same value;
// getInt(5) equals getInt().
char Constant::getChar(INDEX) const { return getChar(); }
short Constant::getShort(INDEX) const { return getShort(); }
int Constant::getInt(INDEX) const { return getInt(); }
long long Constant::getLong(INDEX) const { return getLong(); }
INDEX Constant::getIndex(INDEX) const { return getIndex(); }
float Constant::getFloat(INDEX) const { return getFloat(); }
double Constant::getDouble(INDEX) const { return getDouble(); }
std::string Constant::getString(INDEX) const { return getString(); }
// The shared empty string for any index.
const std::string& Constant::getStringRef(INDEX) const { return DEMPTY; }
int128 Constant::getInt128(INDEX) const { return getInt128(); }
const unsigned char* Constant::getBinary(INDEX) const { return getBinary(); }
// isNull at any index asks about the whole value.
bool Constant::isNull(INDEX) const { return isNull(); }
// 23
int Constant::getDecimal32(INDEX, int) const { throwNotImplemented("getDecimal32"); }
// Indexed decimal reads throw like the plain ones.
long long Constant::getDecimal64(INDEX, int) const { throwNotImplemented("getDecimal64"); }
int128 Constant::getDecimal128(INDEX, int) const { throwNotImplemented("getDecimal128"); }
// 24-25
ConstantSP Constant::get(INDEX) const { return getValue(); }
// The column is dropped and the row forwarded, which with the default get(INDEX) yields getValue.
ConstantSP Constant::get(INDEX, INDEX row) const { return get(row); }
// Any index value reads as the whole value.
ConstantSP Constant::get(const ConstantSP&) const { return getValue(); }
// Always reports success after storing get(index) in out.
bool Constant::get(const ConstantSP& index, ConstantSP& out) const {
    out = get(index);
    return true;
}
// getAll is the whole value.
ConstantSP Constant::getAll() const { return getValue(); }
// 26
ConstantSP Constant::getColumn(INDEX) const { return getValue(); }
// Column references throw, unlike getColumn, which gives the whole value.
ConstantSP Constant::getColumnRef(INDEX) { refuseOnConstant("getColumnRef method not supported."); }
// 27
ConstantSP Constant::getItem(INDEX index) const { return get(index); }
// No reference semantics: getItemRef gives get(index), the same as getItem.
ConstantSP Constant::getItemRef(INDEX index) const { return get(index); }
// Stores into out and returns it by reference, so the result lives as long as the caller's
// pointer.
ConstantSP& Constant::getItemRef(INDEX index, ConstantSP& out) const {
    out = getItemRef(index);
    return out;
}
// Exact-item lookup refuses, while getItem with a value index forwards to get and gives the whole
// value.
ConstantSP Constant::getExactItem(const ConstantSP&) const { refuseOnConstant("getExactItem method not supported"); }
ConstantSP Constant::getItem(const ConstantSP& index) const { return get(index); }
// Forwards to get(index, out), so it too always reports true.
bool Constant::getItem(const ConstantSP& index, ConstantSP& out) const { return get(index, out); }
// 28
ConstantSP Constant::getWindow(INDEX, int, INDEX, int) const { return getValue(); }
// Slicing throws, while getWindow above gives the whole value for any window.
ConstantSP Constant::getSlice(const ConstantSP&, const ConstantSP&) const { refuseOnConstant("getSlice method not supported"); }
// Values without labels answer the void value.
ConstantSP Constant::getRowLabel() const { return Expression::void_; }
ConstantSP Constant::getColumnLabel() const { return Expression::void_; }
// 29
bool Constant::isNull(INDEX, int, char*) const { return false; }
// Batch reads answer false and write nothing; the false result is the only sign that the buffer
// was left as it was.
bool Constant::isValid(INDEX, int, char*) const { return false; }
bool Constant::getBool(INDEX, int, char*) const { return false; }
bool Constant::getChar(INDEX, int, char*) const { return false; }
bool Constant::getShort(INDEX, int, short*) const { return false; }
bool Constant::getInt(INDEX, int, int*) const { return false; }
bool Constant::getLong(INDEX, int, long long*) const { return false; }
bool Constant::getIndex(INDEX, int, INDEX*) const { return false; }
bool Constant::getFloat(INDEX, int, float*) const { return false; }
bool Constant::getDouble(INDEX, int, double*) const { return false; }
bool Constant::getSymbol(INDEX, int, int*, SymbolBase*, bool) const { return false; }
bool Constant::getString(INDEX, int, QuorinString**) const { return false; }
bool Constant::getString(INDEX, int, char**) const { return false; }
bool Constant::getBinary(INDEX, int, int, unsigned char*) const { return false; }
// Decimal batch reads throw instead of answering false, unlike the other batch reads.
bool Constant::getDecimal32(INDEX, int, int, int*) const { throwNotImplemented("getDecimal32"); }
bool Constant::getDecimal64(INDEX, int, int, long long*) const { throwNotImplemented("getDecimal64"); }
bool Constant::getDecimal128(INDEX, int, int, int128*) const { throwNotImplemented("getDecimal128"); }
// 30
bool Constant::isNull(const INDEX*, int, char*) const { return false; }
// Reads at a list of indexes follow the same rule: false for plain types, a throw for decimals.
bool Constant::isValid(const INDEX*, int, char*) const { return false; }
bool Constant::getBool(const INDEX*, int, char*) const { return false; }
bool Constant::getChar(const INDEX*, int, char*) const { return false; }
bool Constant::getShort(const INDEX*, int, short*) const { return false; }
bool Constant::getInt(const INDEX*, int, int*) const { return false; }
bool Constant::getLong(const INDEX*, int, long long*) const { return false; }
bool Constant::getIndex(const INDEX*, int, INDEX*) const { return false; }
bool Constant::getFloat(const INDEX*, int, float*) const { return false; }
bool Constant::getDouble(const INDEX*, int, double*) const { return false; }
bool Constant::getSymbol(const INDEX*, int, int*, SymbolBase*, bool) const { return false; }
bool Constant::getString(const INDEX*, int, QuorinString**) const { return false; }
bool Constant::getString(const INDEX*, int, char**) const { return false; }
bool Constant::getBinary(const INDEX*, int, int, unsigned char*) const { return false; }
bool Constant::getDecimal32(const INDEX*, int, int, int*) const { throwNotImplemented("getDecimal32"); }
bool Constant::getDecimal64(const INDEX*, int, int, long long*) const { throwNotImplemented("getDecimal64"); }
bool Constant::getDecimal128(const INDEX*, int, int, int128*) const { throwNotImplemented("getDecimal128"); }
// 31
const char* Constant::getBoolConst(INDEX, int, char*) const { refuseOnConstant("getBoolConst method not supported"); }
const char* Constant::getCharConst(INDEX, int, char*) const { refuseOnConstant("getCharConst method not supported"); }
const short* Constant::getShortConst(INDEX, int, short*) const { refuseOnConstant("getShortConst method not supported"); }
const int* Constant::getIntConst(INDEX, int, int*) const { refuseOnConstant("getIntConst method not supported"); }
const long long* Constant::getLongConst(INDEX, int, long long*) const { refuseOnConstant("getLongConst method not supported"); }
const INDEX* Constant::getIndexConst(INDEX, int, INDEX*) const { refuseOnConstant("getIndexConst method not supported"); }
const float* Constant::getFloatConst(INDEX, int, float*) const { refuseOnConstant("getFloatConst method not supported"); }
const double* Constant::getDoubleConst(INDEX, int, double*) const { refuseOnConstant("getDoubleConst method not supported"); }
const int* Constant::getSymbolConst(INDEX, int, int*, SymbolBase*, bool) const {
    refuseOnConstant("getSymbolConst method not supported");
}
QuorinString** Constant::getStringConst(INDEX, int, QuorinString**) const {
    refuseOnConstant("getStringConst method not supported");
}
char** Constant::getStringConst(INDEX, int, char**) const { refuseOnConstant("getStringConst method not supported"); }
const unsigned char* Constant::getBinaryConst(INDEX, int, int, unsigned char*) const {
    refuseOnConstant("getBinaryConst method not supported");
}
// Decimal const-pointer reads throw through throwNotImplemented and name the type and form.
const int* Constant::getDecimal32Const(INDEX, int, int, int*) const { throwNotImplemented("getDecimal32Const"); }
const long long* Constant::getDecimal64Const(INDEX, int, int, long long*) const {
    throwNotImplemented("getDecimal64Const");
}
const int128* Constant::getDecimal128Const(INDEX, int, int, int128*) const { throwNotImplemented("getDecimal128Const"); }
// 32
char* Constant::getBoolBuffer(INDEX, int, char* buf) const { return buf; }
// Buffer getters hand back the caller's buffer untouched; nothing is written into it here.
char* Constant::getCharBuffer(INDEX, int, char* buf) const { return buf; }
short* Constant::getShortBuffer(INDEX, int, short* buf) const { return buf; }
// getDataBuffer alone answers null, since no buffer is passed in for it to return.
void* Constant::getDataBuffer(INDEX, int, void*) const { return nullptr; }
int* Constant::getIntBuffer(INDEX, int, int* buf) const { return buf; }
long long* Constant::getLongBuffer(INDEX, int, long long* buf) const { return buf; }
INDEX* Constant::getIndexBuffer(INDEX, int, INDEX* buf) const { return buf; }
float* Constant::getFloatBuffer(INDEX, int, float* buf) const { return buf; }
unsigned char* Constant::getBinaryBuffer(INDEX, int, int, unsigned char* buf) const { return buf; }
double* Constant::getDoubleBuffer(INDEX, int, double* buf) const { return buf; }
// Decimal buffers throw.
int* Constant::getDecimal32Buffer(INDEX, int, int, int*) const { throwNotImplemented("getDecimal32Buffer"); }
long long* Constant::getDecimal64Buffer(INDEX, int, int, long long*) const { throwNotImplemented("getDecimal64Buffer"); }
int128* Constant::getDecimal128Buffer(INDEX, int, int, int128*) const { throwNotImplemented("getDecimal128Buffer"); }
// 33
int Constant::serialize(const ByteArrayCodeBufferSP&) const { refuseOnConstant("code serialize method not supported"); }
// Block serialisation refuses.
int Constant::serialize(char*, int, INDEX, int, int&, int&) const { refuseOnConstant("serialize method not supported"); }
// The cap argument is dropped, and numElement and partial are passed straight on.
int Constant::serialize(char* buf, int bufSize, INDEX indexStart, int offset, int, int& numElement,
                        int& partial) const {
    // Without a cell cap of its own a value serialises as the uncapped form does.
    return serialize(buf, bufSize, indexStart, offset, numElement, partial);
}
// Deserialisation refuses, so a value without its own form can't be read back.
int Constant::deserialize(DataInputStream*, INDEX, int, int, int&, int&) {
    refuseOnConstant("deserialize method not supported");
}
// 34
void Constant::nullFill(const ConstantSP&) {}
// 35
void Constant::setBool(INDEX, char val) { setBool(val); }
// Indexed setters drop the index and set the scalar, so with the no-op setters above nothing
// changes.
void Constant::setChar(INDEX, char val) { setChar(val); }
void Constant::setShort(INDEX, short val) { setShort(val); }
void Constant::setInt(INDEX, int val) { setInt(val); }
void Constant::setLong(INDEX, long long val) { setLong(val); }
void Constant::setIndex(INDEX, INDEX val) { setIndex(val); }
void Constant::setFloat(INDEX, float val) { setFloat(val); }
void Constant::setDouble(INDEX, double val) { setDouble(val); }
void Constant::setString(INDEX, const QuorinString& val) { setString(val); }
// The argument order differs: (unit length, bytes) becomes (bytes, length).
void Constant::setBinary(INDEX, int unitLength, const unsigned char* val) { setBinary(val, unitLength); }
void Constant::setNull(INDEX) { setNull(); }
// 36
void Constant::setDecimal32(INDEX, int, int) { throwNotImplemented("setDecimal32"); }
// Indexed decimal setters throw.
void Constant::setDecimal64(INDEX, int, long long) { throwNotImplemented("setDecimal64"); }
void Constant::setDecimal128(INDEX, int, int128) { throwNotImplemented("setDecimal128"); }
// 37
bool Constant::set(INDEX index, const ConstantSP& value, INDEX valueIndex) { return set(index, value->get(valueIndex)); }
// The base set writes nothing and answers false; the three-argument set above reads
// value->get(valueIndex) and ends here too.
bool Constant::set(INDEX, const ConstantSP&) { return false; }
bool Constant::setAll(const ConstantSP&) { return false; }
bool Constant::set(const ConstantSP&, const ConstantSP&) { return false; }
bool Constant::setRow(INDEX, const ConstantSP&) { return false; }
bool Constant::setColumn(INDEX, const ConstantSP&) { return false; }
bool Constant::setByMask(const ConstantSP&, const ConstantSP&) { return false; }
// The heap is dropped for both set and assign.
bool Constant::set(INDEX index, const ConstantSP& value, Heap*) { return set(index, value); }
bool Constant::assign(Heap*, const ConstantSP& value) { return assign(value); }
// 38
void Constant::setItemToHeap(Heap*, INDEX, INDEX, const std::string&) {
    // Only containers whose items live in a heap slot have anything to do.
}
// detach and setReadOnly do nothing, and isStatic is false.
void Constant::detach() {}
void Constant::setReadOnly(bool) {}
bool Constant::isStatic() const { return false; }
// 39
bool Constant::assign(const ConstantSP&) { return false; }
// 40
bool Constant::setBool(INDEX, int, const char*) { return false; }
// Batch writes answer false and store nothing.
bool Constant::setChar(INDEX, int, const char*) { return false; }
bool Constant::setShort(INDEX, int, const short*) { return false; }
bool Constant::setInt(INDEX, int, const int*) { return false; }
bool Constant::setLong(INDEX, int, const long long*) { return false; }
bool Constant::setIndex(INDEX, int, const INDEX*) { return false; }
bool Constant::setFloat(INDEX, int, const float*) { return false; }
bool Constant::setDouble(INDEX, int, const double*) { return false; }
bool Constant::setString(INDEX, int, const QuorinString*) { return false; }
bool Constant::setString(INDEX, int, char* const*) { return false; }
bool Constant::setBinary(INDEX, int, int, const unsigned char*) { return false; }
bool Constant::setData(INDEX, int, void*) { return false; }
bool Constant::setInt128(INDEX, int, const int128*) { return false; }
// Decimal batch writes throw instead of answering false.
bool Constant::setDecimal32(INDEX, int, int, const int*) { throwNotImplemented("setDecimal32"); }
bool Constant::setDecimal64(INDEX, int, int, const long long*) { throwNotImplemented("setDecimal64"); }
bool Constant::setDecimal128(INDEX, int, int, const int128*) { throwNotImplemented("setDecimal128"); }
// 41-43
bool Constant::add(INDEX, int, long long) { return false; }
// add over a range reports false without changing anything.
bool Constant::add(INDEX, int, double) { return false; }
void Constant::normalize() {}
// compare answers 0 against any value.
int Constant::compare(INDEX, const ConstantSP&) const { return 0; }
// Both forward to isNull, which is false by default, so a plain value is neither empty nor holds a
// null.
bool Constant::isNullOrEmpty() const { return isNull(); }
void Constant::setNullFlag(bool) {}
bool Constant::hasNull() const { return isNull(); }
// The range is ignored.
bool Constant::hasNull(INDEX, int) const { return isNull(); }
// 44
bool Constant::sizeable() const { return false; }
// Copyable but not sizeable by default.
bool Constant::copyable() const { return true; }
INDEX Constant::size() const { return 1; }
// A matrix counts columns, and anything else counts size: a matrix whose columns() is 3 gives 3,
// whatever its size.
INDEX Constant::elementCount() const { return getForm() == DF_MATRIX ? columns() : size(); }
// rows and count follow size, which is 1, so a plain value reads as one row and one column.
INDEX Constant::rows() const { return size(); }
INDEX Constant::count() const { return size(); }
INDEX Constant::columns() const { return 1; }
// 45
ConstantSP Constant::getMember(const ConstantSP&) const { refuseOnConstant("getMember method not supported"); }
// keys, values and member lookup throw; hasMethod and hasOperator answer false, while getMethod
// and getOperator throw.
ConstantSP Constant::keys() const { refuseOnConstant("keys method not supported"); }
ConstantSP Constant::values() const { refuseOnConstant("values method not supported"); }
bool Constant::hasMethod(const std::string&) const { return false; }
bool Constant::hasOperator(const std::string&) const { return false; }
FunctionDefSP Constant::getMethod(const std::string&) const { refuseOnConstant("getMethod not supported"); }
FunctionDefSP Constant::getOperator(const std::string&) const { refuseOnConstant("getOperator not supported"); }
ConstantSP Constant::getMember(const std::string&) const { refuseOnConstant("getMember method not supported"); }
// 46-49
INDEX Constant::findIndex(const ConstantSP&, bool& found) const {
    // Not found; the 0 returned is not a position.
    found = false;
    return 0;
}
long long Constant::getAllocatedMemory() const { return 0; }
// An extra parameter of 0, which is the scale the table sort reads for a column that doesn't
// override it.
int Constant::getExtraParam() const { return 0; }
// 51
DATA_TYPE Constant::getKeyType() const { return DT_VOID; }
// No symbol base, and contain refuses.
SymbolBaseSP Constant::getSymbolBase() const { return SymbolBaseSP(); }
void Constant::contain(const ConstantSP&, const ConstantSP&) const { refuseOnConstant("contain method not supported"); }
// 52
int Constant::getObjectType() const { return 0; }
// Default flags: version 0, unit length 1, and every other is query below is false.
long long Constant::getVersion() const { return 0; }
bool Constant::isView() const { return false; }
bool Constant::isSliced() const { return false; }
bool Constant::isIndexed() const { return false; }
bool Constant::isFastMode() const { return false; }
bool Constant::isPersisted() const { return false; }
int Constant::getUnitLength() const { return 1; }
bool Constant::isLocked() const { return false; }
bool Constant::isUserDefined() const { return false; }
bool Constant::isRemote() const { return false; }

}  // namespace qrn
