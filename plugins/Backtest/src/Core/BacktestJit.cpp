/*
 * Builds JIT record classes from field lists, from name and type lists or from table schemas, and
 * creates instances of them with default, context-dictionary or table-row values. The fixed
 * schemas (open orders, positions, portfolios, PnL) are each built once in function-local statics.
 * Table rows go into instances column by column. Column 0 becomes the symbol attribute. Numeric
 * columns are copied as raw cell payloads in prefetched chunks, and other columns are stored as
 * objects, with an element-by-element path when the chunked read fails. StepInstances keeps one
 * reusable instance list and symbol dictionary across steps: take prepares instances, fill loads a
 * table, wrap reuses the dictionary when nothing changed, and settle resolves pending instances
 * according to who else holds them.
 */
#include "BacktestJit.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <typeinfo>

#include "ContainerUtil.h"
#include "DecimalScalar.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "VectorUtil.h"
#include "PluginBasics.h"

namespace qrn {

using BacktestPlugin::PREFIX;
using Avolt::AvoltValue;
using Avolt::JITQuorinInstance;

namespace {
// Number of blank instances prepareIndicatorJIT appends on each call, all sharing the class it
// builds there.
constexpr int INDICATOR_POOL = 1024;

// A zero-length vector of the element type; DT_DECIMAL128 gets the extra parameter 8, the same
// value this file passes wherever it makes a decimal default.
ConstantSP emptyVector(DATA_TYPE type) { return Util::createVector(type, 0, 0, true, type == DT_DECIMAL128 ? 8 : 0); }
}  // namespace

// Attributes are added in field order, so attribute index i is field i; finishJit is called only
// after the last attribute is added.
QuorinClassSP createJitClass(const std::vector<Field>& fields, const std::string& name) {
    QuorinClassSP cls = new QuorinClass("Backtest", name);
    for (const Field& f : fields) {
        // A form other than 0 or 1 is only reported on stderr; the field then falls through to a
        // scalar null default, like form 0.
        if (f.isArray != 0 && f.isArray != 1)
            std::cerr << "Unsupported data form in qrn::QuorinClassSP qrn::createJitClass(const "
                         "std::vector<qrn::Field>&, const string&)"
                      << std::endl;
        ConstantSP def = f.isArray == 1 ? emptyVector(f.type)
                                        : Util::createNullConstant(f.type, f.type == DT_DECIMAL128 ? 8 : 0);
        cls->addAttributeWithType(f.name, 0, def);
    }
    cls->finishJit();
    return cls;
}

namespace BacktestPlugin {

// These indices match the first four attributes convertDictToJITClassInstance adds: tradeTime 0,
// tradeDate 1, barTime 2, engine 3.
void initJITContextIndex(CommonContextInfo& info) {
    info.barTimeIndex = 2;
    info.tradeDateIndex = 1;
    info.tradeTimeIndex = 0;
    info.engineIndex = 3;
}

// types must have at least as many entries as names; each name becomes the next attribute in list
// order.
void setJITClassAttriute(const QuorinClassSP& cls, const std::vector<std::string>& names,
                         const std::vector<DATA_TYPE>& types) {
    for (size_t i = 0; i < names.size(); ++i) {
        int code = types[i];
        // A code above ARRAY_TYPE_BASE marks an array whose element type is code -
        // ARRAY_TYPE_BASE, with an empty vector as default; e.g. ARRAY_TYPE_BASE + DT_DOUBLE
        // yields an empty DOUBLE vector. A code equal to the base, or below it, gets a scalar
        // null.
        ConstantSP def = code > ARRAY_TYPE_BASE ? emptyVector(static_cast<DATA_TYPE>(code - ARRAY_TYPE_BASE))
                                                : Util::createNullConstant(code);
        cls->addAttributeWithType(names[i], 0, def);
    }
}

QuorinClassSP initJITClass(const std::string& name, const std::vector<std::string>& names,
                           const std::vector<DATA_TYPE>& types, bool kline, const std::string& module) {
    QuorinClassSP cls = new QuorinClass(module, name);
    setJITClassAttriute(cls, names, types);
    // The bar fields come after the caller's attributes, so their indices start at names.size():
    // open, close, low and high as DOUBLE, and volume as LONG.
    if (kline)
        setJITClassAttriute(cls, {"open", "close", "low", "high", "volume"},
                            {DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG});
    cls->finishJit();
    return cls;
}

// Unlike the null defaults above, these are non-null values: form 1 gives an empty vector, form 0
// a default scalar, and any other form throws.
ConstantSP createConstantByTypeForm(int form, DATA_TYPE type) {
    if (form == 1) return emptyVector(type);
    if (form != 0) throw RuntimeException(PREFIX + "unsupport form for createConstantByTypeForm " + std::to_string(form));
    // Text types get the literal placeholder text "string" rather than an empty string.
    if (type == DT_STRING || type == DT_SYMBOL) return new String("string");
    if (type == DT_DECIMAL128) return Util::createConstant(DT_DECIMAL128, 8);
    return Util::createConstant(type);
}

// Field i's default is converted to a cell and written to attribute i, so fields must follow the
// class's attribute order.
JITInstanceSP createJITInstance(const QuorinClassSP& cls, const std::vector<Field>& fields) {
    JITInstanceSP instance = new JITQuorinInstance(cls);
    for (size_t i = 0; i < fields.size(); ++i) {
        ConstantSP value = createConstantByTypeForm(fields[i].isArray, fields[i].type);
        AvoltValue cell;
        constantToAvoltValue(value, cell, false);
        instance->setAttribute(static_cast<int>(i), cell);
    }
    return instance;
}

// When withInstance is false, the second member is an empty pointer.
std::pair<QuorinClassSP, JITInstanceSP> createJITClass(const std::string& name, const std::vector<Field>& fields,
                                                       bool withInstance) {
    QuorinClassSP cls = new QuorinClass("BacktestClass", name);
    for (const Field& f : fields) cls->addAttributeWithType(f.name, 0, createConstantByTypeForm(f.isArray, f.type));
    cls->finishJit();
    return {cls, withInstance ? createJITInstance(cls, fields) : JITInstanceSP()};
}

// cls is replaced by a class built from the table's columns, with null defaults that carry each
// column's extra parameter. instances is not cleared: INDICATOR_POOL new instances of that class
// are appended to it.
void prepareIndicatorJIT(QuorinClassSP& cls, const std::string& name, const TableSP& table,
                         std::vector<JITInstanceSP>& instances) {
    cls = new QuorinClass("BacktestClass", name);
    for (int i = 0; i < table->columns(); ++i) {
        DATA_TYPE type = table->getColumnType(i);
        cls->addAttributeWithType(table->getColumnName(i), 0,
                                  Util::createNullConstant(type, table->getColumnExtraParam(i)));
    }
    cls->finishJit();
    instances.reserve(instances.size() + INDICATOR_POOL);
    for (int i = 0; i < INDICATOR_POOL; ++i) instances.emplace_back(new JITQuorinInstance(cls));
}

// Every std::exception from the lookup, including the one thrown here for a missing entry, is
// rethrown wrapped in a compile-failure message naming the function.
AvoltJitFuncPtr getJITVersionFunction(const FunctionDefSP& function, const std::string& name) {
    try {
        AvoltJitFuncPtr entry = function->getAvoltJitFuncPtr();
        if (entry == nullptr) throw RuntimeException(name + " does not have a JIT version");
        return entry;
    } catch (const std::exception& e) {
        throw RuntimeException("compile function " + name + " fail, reason: " + qrn::errorText(e));
    }
}

namespace {
QuorinClassSP classOfLists(const std::string& name, const ColNames& names, const ColTypes& types) {
    return initJITClass(name, names, types, false, "BacktestClass");
}
}  // namespace

// Both classes share the open-order schema and differ only by class name. Each is built once, on
// the first call, and a reference to the static is returned.
const QuorinClassSP& getOpenOrderClass(bool margin) {
    static const QuorinClassSP stock = classOfLists("openOrderDefault", openOrderColNames, openOrderColTypes);
    static const QuorinClassSP credit = classOfLists("MarginlOpenOrder", openOrderColNames, openOrderColTypes);
    return margin ? credit : stock;
}

// Built once, on the first call, from the same open-order name and type lists as the classes
// above.
const std::vector<Field>& openOrderFields() {
    static const std::vector<Field> fields = convertSchemaField(openOrderColNames, openOrderColTypes);
    return fields;
}

// Names and types are taken from the table's columns in order; no extra parameter is read, so
// defaults follow setJITClassAttriute's type handling.
QuorinClassSP classOfTable(const std::string& name, const TableSP& table) {
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    for (INDEX c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        types.push_back(table->getColumnType(c));
    }
    return initJITClass(name, names, types, false, "BacktestClass");
}

// This getter and the ones after it build their class on the first call and return that same class
// afterwards.
QuorinClassSP getStockTotalPortfoliosClass() {
    static const QuorinClassSP cls =
        classOfLists("StockTotalPortfolios", stockTotalPortfoliosColNames, stockTotalPortfoliosColTypes);
    return cls;
}

QuorinClassSP getStockTodayPnlClass() {
    static const QuorinClassSP cls = classOfLists("StockTodayPnl", todayPnlColNames, todayPnlColTypes);
    return cls;
}

QuorinClassSP getFuturesOptionTotalPortfoliosClass(bool futures) {
    static const QuorinClassSP futuresClass =
        classOfLists("FuturesPortfolios", futuresTotalPortfoliosColNames, futuresTotalPortfoliosColTypes);
    static const QuorinClassSP optionClass =
        classOfLists("OptionPortfolios", optionTotalPortfoliosColNames, optionTotalPortfoliosColTypes);
    return futures ? futuresClass : optionClass;
}

QuorinClassSP getBondPositionClass() {
    static const QuorinClassSP cls = classOfLists("BondPosition", bondPositionColNames, bondPositionColTypes);
    return cls;
}

QuorinClassSP getPositionClass() {
    static const QuorinClassSP cls = classOfLists("NormalPosition", positionColNames, positionColTypes);
    return cls;
}

// Both position classes use the general position schema under different class names.
QuorinClassSP getFuturesOptionPositionClass(bool futures) {
    static const QuorinClassSP futuresClass = classOfLists("FuturePosition", positionColNames, positionColTypes);
    static const QuorinClassSP optionClass = classOfLists("OptionPosition", positionColNames, positionColTypes);
    return futures ? futuresClass : optionClass;
}

// Built from a Field list, so it goes through createJitClass and its Backtest module rather than
// BacktestClass.
QuorinClassSP getCryptocurrencyPositionClass() {
    static const QuorinClassSP cls = createJitClass(gCryptocurrencyPositionFields, "CryptocurrencyPosition");
    return cls;
}

QuorinClassSP getCryptocurrencyEquityClass() {
    static const QuorinClassSP cls = createJitClass(gCryptocurrencyEquityFields, "CryptocurrencyTotalPortfolio");
    return cls;
}

// Non-scalars become object cells pointing at the value. Scalars are converted and then have their
// flags reset, so null marking depends only on skipNullCheck and value->isNull().
void constantToAvoltValue(const ConstantSP& value, AvoltValue& cell, bool skipNullCheck) {
    cell.payload.bits = 0;
    cell.flags = 0;
    if (!value->isScalar()) {
        cell.type = Avolt::COUNTER;
        cell.payload.obj = value.get();
    } else {
        cell = AvoltValue::fromConstantSP(value);
        cell.flags = 0;
        if (!skipNullCheck && value->isNull()) {
            if (cell.type == Avolt::COUNTER)
                cell.flags |= AvoltValue::NULL_FLAG;  // the value already is its null
            else
                cell.setNull(true);
        }
    }
    value->setTemporary(false);
}

// context is taken by value so that a null or null-valued argument can be replaced with an empty
// string->any dictionary, which yields a class with only the four fixed attributes.
JITInstanceSP convertDictToJITClassInstance(ConstantSP context, const std::string& className) {
    if (context.isNull() || context->isNull())
        context = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    if (!context->isDictionary()) throw RuntimeException(PREFIX + "Invalid config: config context must be a dictionary");
    if (context->getKeyType() != DT_STRING || context->getType() != DT_ANY)
        throw RuntimeException(PREFIX + "Invalid config: config context must be a string->any dictionary");
    // A reserved key that holds a null value is accepted; only a non-null value is rejected.
    for (const char* key : {"tradeTime", "tradeDate", "barTime", "engine"}) {
        ConstantSP v = context->getMember(std::string(key));
        if (!v.isNull() && !v->isNull())
            throw RuntimeException(PREFIX +
                                   "Invalid config: config context dictionary should't have these keys: tradeTime, "
                                   "tradeDate, barTime, engine.");
    }
    // The four fixed attributes take indices 0 to 3 in the order initJITContextIndex records. The
    // dictionary's keys follow from index 4 in the order keys() returns them; e.g. keys a, b give
    // a at 4 and b at 5.
    QuorinClassSP cls = new QuorinClass("BacktestClass", className);
    cls->addAttributeWithType("tradeTime", 0, Util::createNullConstant(DT_TIMESTAMP));
    cls->addAttributeWithType("tradeDate", 0, Util::createNullConstant(DT_DATE));
    cls->addAttributeWithType("barTime", 0, Util::createNullConstant(DT_TIMESTAMP));
    cls->addAttributeWithType("engine", 0, Util::createNullConstant(DT_LONG));
    // Values through the dictionary itself: a copy of its value list would copy functions too.
    ConstantSP keys = context->keys();
    std::vector<ConstantSP> values;
    // values[i] pairs with keys->get(i), so both loops must walk the keys in the same order.
    for (int i = 0; i < keys->size(); ++i) values.push_back(context->getMember(keys->get(i)));
    for (int i = 0; i < keys->size(); ++i) cls->addAttributeWithType(keys->getString(i), 0, values[i]);
    cls->finishJit();

    JITInstanceSP instance = new JITQuorinInstance(cls);
    // The fixed attributes start at zero values of their types. User values go to 4 + i: copied
    // through getValue when copyable, and shared as the same object otherwise.
    instance->set(new Int(0), new Timestamp(0));
    instance->set(new Int(1), new Date(0));
    instance->set(new Int(2), new Timestamp(0));
    instance->set(new Int(3), new Long(0));
    for (int i = 0; i < keys->size(); ++i) {
        const ConstantSP& v = values[i];
        instance->set(new Int(4 + i), v->copyable() ? v->getValue() : v);
    }
    return instance;
}

namespace {

// Rows per chunk in readPayloads and fillPlainCells; it bounds the stack buffers, so len must
// never exceed it.
constexpr int CELL_CHUNK = 256;

// The value's bytes are copied into a zeroed 64-bit word; sizeof(T) must be at most 8, and the
// unused bytes stay zero.
template <class T>
uint64_t payloadBits(T v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    return bits;
}

// A chunk of a column as cell payloads and null marks: `len` rows from first + start, or the listed
// rows from rows + start; false when the column does not read them so.
bool readPayloads(const Constant& column, Avolt::ValueType kind, INDEX first, const INDEX* rows, int start, int len,
                  uint64_t* bits, char* nulls) {
    // With first >= 0, the run read may return its own storage or buf; with a row list, the read
    // fills buf and reports success. Each value's null mark is a comparison with the type's null
    // sentinel.
    auto take = [&](auto* buf, auto runRead, auto listRead, auto null) {
        const auto* v = first >= 0 ? runRead(first + start, buf) : (listRead(rows + start, buf) ? buf : nullptr);
        if (v == nullptr) return false;
        for (int i = 0; i < len; ++i) bits[i] = payloadBits(v[i]), nulls[i] = v[i] == null;
        return true;
    };
    // Cell kinds that share a storage width share a branch: BOOL with CHAR, the date and time
    // kinds with INT, and TIMESTAMP with LONG. Any kind past these gives false.
    switch (kind) {
        case Avolt::BOOL:
        case Avolt::CHAR: {
            char buf[CELL_CHUNK];
            return take(buf, [&](INDEX s, char* b) { return column.getCharConst(s, len, b); },
                        [&](const INDEX* r, char* b) { return column.getChar(r, len, b); }, CHAR_NULL);
        }
        case Avolt::SHORT: {
            short buf[CELL_CHUNK];
            return take(buf, [&](INDEX s, short* b) { return column.getShortConst(s, len, b); },
                        [&](const INDEX* r, short* b) { return column.getShort(r, len, b); }, SHORT_NULL);
        }
        case Avolt::INT:
        case Avolt::DATE:
        case Avolt::TIME:
        case Avolt::SECOND: {
            int buf[CELL_CHUNK];
            return take(buf, [&](INDEX s, int* b) { return column.getIntConst(s, len, b); },
                        [&](const INDEX* r, int* b) { return column.getInt(r, len, b); }, INT_NULL);
        }
        case Avolt::LONG:
        case Avolt::TIMESTAMP: {
            long long buf[CELL_CHUNK];
            return take(buf, [&](INDEX s, long long* b) { return column.getLongConst(s, len, b); },
                        [&](const INDEX* r, long long* b) { return column.getLong(r, len, b); }, LONG_NULL);
        }
        case Avolt::FLOAT: {
            float buf[CELL_CHUNK];
            return take(buf, [&](INDEX s, float* b) { return column.getFloatConst(s, len, b); },
                        [&](const INDEX* r, float* b) { return column.getFloat(r, len, b); }, FLOAT_NULL);
        }
        case Avolt::DOUBLE: {
            double buf[CELL_CHUNK];
            return take(buf, [&](INDEX s, double* b) { return column.getDoubleConst(s, len, b); },
                        [&](const INDEX* r, double* b) { return column.getDouble(r, len, b); }, DOUBLE_NULL);
        }
        default: return false;
    }
}

// The symbol object of an instance's symbol attribute (a string cell), or null when it holds none.
// Object cells are never left pending: it is read without filling the instance's other cells.
const Constant* symbolObject(const JITQuorinInstance* instance, int attribute = 0) {
    // A cell holding a plain, non-object value yields null here, so callers treat it as carrying
    // no symbol object.
    const AvoltValue& cell = instance->peekAttribute(attribute);
    return cell.type == Avolt::COUNTER ? cell.payload.obj : nullptr;
}

// Whether `symbol` is a non-null string of the text.
bool holdsText(const Constant* symbol, std::string_view text) {
    if (symbol == nullptr) return false;
    if (typeid(*symbol) == typeid(String))  // a plain string is null when empty
        return !text.empty() && static_cast<const String*>(symbol)->getText().view() == text;
    return symbol->getType() == DT_STRING && !symbol->isNull() && static_cast<const String*>(symbol)->getText().view() == text;
}

// Column `column` of rows [0, n) into attribute `attr` of the instances, a kind without a plain cell
// (texts, decimals, arrays...) as objects.
void fillObjects(std::vector<JITInstanceSP>& instances, int attr, const ConstantSP& column, int n) {
    // Each element is fetched and converted with the null check, so null elements get marked
    // cells; instances must have at least n entries.
    for (int r = 0; r < n; ++r) {
        ConstantSP item = column->get(r);
        AvoltValue c;
        constantToAvoltValue(item, c, false);
        instances[r]->setAttribute(attr, c);
    }
}

}  // namespace

namespace {
// A plain payload into the instance's attribute: in place when the cell is of that kind, else
// through a converting assignment.
inline __attribute__((always_inline)) void storePlainCell(JITQuorinInstance& instance, int attr, Avolt::ValueType kind,
                                                          uint64_t payload, bool isNull) {
    // For the same kind, payload and flags are overwritten directly, which also clears a stale
    // null flag. For another kind, a fresh cell is built and handed to setAttribute, which
    // converts it.
    AvoltValue& own = instance.getAttributeRef(attr);
    if (own.type == kind) {
        own.payload.bits = payload;
        own.flags = isNull ? AvoltValue::NULL_FLAG : 0;
        return;
    }
    AvoltValue cell;
    cell.type = kind;
    cell.payload.bits = payload;
    if (isNull) cell.setNull(true);
    instance.setAttribute(attr, cell);
}

// The cache lines of an instance's header and inline cells, fetched without waiting for them.
void prefetchCells(const JITQuorinInstance* instance) {
    // Only the header and the first 128 bytes of cells are requested, with write intent;
    // attributes stored past that are not prefetched.
    const char* cells = reinterpret_cast<const char*>(&instance->getAttribute(0));
    __builtin_prefetch(instance, 1);
    __builtin_prefetch(cells, 1);
    __builtin_prefetch(cells + 64, 1);
}
}  // namespace

// Copies n rows of numeric columns into attrs[c] of instances[offset + r]. Rows come from first +
// r when first >= 0, and from rows[r] otherwise; instances must hold offset + n entries. A column
// that is null, not a vector or of a kind past DOUBLE gives false before any write.
bool fillPlainCells(std::vector<JITInstanceSP>& instances, int offset, const std::vector<ConstantSP>& columns,
                    const std::vector<int>& attrs, INDEX first, const INDEX* rows, int n) {
    const size_t m = columns.size();
    // A chunk's kinds, payloads and null marks, column after column: scratch kept for the thread's
    // next steps, reached through plain pointers in the loops.
    const int chunk = std::min(CELL_CHUNK, n);
    thread_local std::vector<uint64_t> bitsStore;
    thread_local std::vector<char> nullStore;
    thread_local std::vector<Avolt::ValueType> kindStore;
    // Scratch is laid out column after column, chunk entries each, so column c's chunk starts at c
    // * chunk. E.g. m = 3 and n = 1000 give chunk 256 and 768 entries, with chunks at rows 0, 256,
    // 512 and 768, the last one 232 rows long. The buffers only grow, so later, smaller calls
    // reuse them.
    if (bitsStore.size() < m * chunk) bitsStore.resize(m * chunk);
    if (nullStore.size() < m * chunk) nullStore.resize(m * chunk);
    if (kindStore.size() < m) kindStore.resize(m);
    uint64_t* bits = bitsStore.data();
    char* nulls = nullStore.data();
    Avolt::ValueType* kinds = kindStore.data();
    for (size_t c = 0; c < m; ++c) {
        if (columns[c].isNull() || !columns[c]->isVector()) return false;
        kinds[c] = Avolt::cellTypeOf(columns[c]->getType(), DF_SCALAR);
        if (kinds[c] > Avolt::DOUBLE) return false;
    }
    const int* attr = attrs.data();
    for (int start = 0; start < n; start += chunk) {
        int len = std::min(chunk, n - start);
        for (size_t c = 0; c < m; ++c) {
            // The caller's other path writes them all again.
            if (!readPayloads(*columns[c], kinds[c], first, rows, start, len, bits + c * chunk, nulls + c * chunk))
                return false;
        }
        // The instances are mostly out of the caches by the next step: ask for a few ahead.
        constexpr int AHEAD = 6;
        // The first AHEAD instances are requested up front; each later step requests the instance
        // AHEAD positions on, so fetches stay six rows ahead of the writes.
        for (int i = 0; i < std::min(AHEAD, len); ++i) prefetchCells(instances[offset + start + i].get());
        for (int i = 0; i < len; ++i) {
            if (i + AHEAD < len) prefetchCells(instances[offset + start + i + AHEAD].get());
            JITQuorinInstance& instance = *instances[offset + start + i];
            // All columns of one instance are written before moving to the next, so each
            // instance's cells are touched once per chunk.
            for (size_t c = 0; c < m; ++c)
                storePlainCell(instance, attr[c], kinds[c], bits[c * chunk + i], nulls[c * chunk + i] != 0);
        }
    }
    return true;
}

namespace {
// Element `row` of a column's contiguous storage as a cell payload, null marked by the kind's sentinel.
void readStoredPayload(const void* data, Avolt::ValueType kind, INDEX row, uint64_t& bits, char& isNull) {
    auto take = [&](auto* v, auto null) {
        bits = payloadBits(v[row]);
        isNull = v[row] == null;
    };
    switch (kind) {
        case Avolt::BOOL:
        case Avolt::CHAR: take(static_cast<const char*>(data), CHAR_NULL); break;
        case Avolt::SHORT: take(static_cast<const short*>(data), SHORT_NULL); break;
        case Avolt::LONG:
        case Avolt::TIMESTAMP: take(static_cast<const long long*>(data), LONG_NULL); break;
        case Avolt::FLOAT: take(static_cast<const float*>(data), FLOAT_NULL); break;
        case Avolt::DOUBLE: take(static_cast<const double*>(data), DOUBLE_NULL); break;
        default: take(static_cast<const int*>(data), INT_NULL); break;
    }
}

// Bytes per element for the kinds readStoredPayload handles; fillPlainRow compares this with a
// column's unit length before reading its array directly. FLOAT and the int kinds fall to the
// default of 4.
int payloadSize(Avolt::ValueType kind) {
    switch (kind) {
        case Avolt::BOOL:
        case Avolt::CHAR: return 1;
        case Avolt::SHORT: return 2;
        case Avolt::LONG:
        case Avolt::TIMESTAMP:
        case Avolt::DOUBLE: return 8;
        default: return 4;
    }
}
}  // namespace

// columns must all be vectors, with kinds precomputed per column. A kind past DOUBLE gives false
// after the earlier columns have already been stored.
bool fillPlainRow(JITQuorinInstance& instance, const std::vector<ConstantSP>& columns,
                  const std::vector<Avolt::ValueType>& kinds, const std::vector<int>& attrs, INDEX row) {
    for (size_t c = 0; c < columns.size(); ++c) {
        const auto& column = static_cast<const Vector&>(*columns[c]);
        const Avolt::ValueType kind = kinds[c];
        if (kind > Avolt::DOUBLE) return false;
        uint64_t bits = 0;
        char isNull = 0;
        // One element: read in place when the column keeps its elements in one array.
        const void* data = column.getDataArray();
        // A column without a single array, or whose unit length differs from the kind's width, is
        // read through readPayloads as a one-row run starting at row.
        if (data != nullptr && column.getUnitLength() == payloadSize(kind))
            readStoredPayload(data, kind, row, bits, isNull);
        else if (!readPayloads(column, kind, row, nullptr, 0, 1, &bits, &isNull))
            return false;
        storePlainCell(instance, attrs[c], kind, bits, isNull != 0);
    }
    return true;
}

// Column 0 is the symbol and goes to attribute 0; column j goes to attribute j. instances must
// hold at least table->size() entries, and any extra ones are left untouched.
void fillInstanceRows(const TableSP& table, std::vector<JITInstanceSP>& instances) {
    int n = table->size();
    if (table->columns() == 0) return;
    ConstantSP symbols = table->getColumn(0);
    for (int start = 0; start < n; start += BLOCK) {
        int len = std::min(BLOCK, n - start);
        QuorinString* buf[BLOCK];
        QuorinString** v = symbols->getStringConst(start, len, buf);
        for (int i = 0; i < len; ++i) {
            const JITInstanceSP& instance = instances[start + i];
            // An instance that already holds this text keeps its symbol object, which lets
            // StepInstances::wrap see the same key and reuse its dictionary.
            if (holdsText(symbolObject(instance.get()), v[i]->view())) continue;
            ConstantSP key = new String(v[i]->getString());
            AvoltValue cell;
            // The null check is skipped, so the new cell carries no null flag, even for empty
            // text.
            constantToAvoltValue(key, cell, true);
            instance->setAttribute(0, cell);
        }
    }
    std::vector<ConstantSP> plain;
    std::vector<int> attrs;
    for (int j = 1; j < table->columns(); ++j) {
        const ConstantSP& column = table->getColumn(j);
        // Numeric vector columns are gathered for the chunked copy; texts, decimals, arrays and
        // other object kinds are written element by element.
        if (column->isVector() && Avolt::cellTypeOf(column->getType(), DF_SCALAR) <= Avolt::DOUBLE) {
            plain.push_back(column);
            attrs.push_back(j);
        } else {
            fillObjects(instances, j, column, n);
        }
    }
    // If the chunked copy fails, every numeric column is rewritten element by element, including
    // rows the partial copy already wrote.
    if (!plain.empty() && !fillPlainCells(instances, 0, plain, attrs, 0, nullptr, n))
        for (size_t c = 0; c < plain.size(); ++c) fillObjects(instances, attrs[c], plain[c], n);
    for (int r = 0; r < n; ++r) instances[r]->setTemporary(false);
}

namespace {

// Keys are the symbol cells converted to constants, and values are the instances themselves. A
// table without columns gives an empty dictionary and touches no instance.
ConstantSP fillInstances(const TableSP& table, std::vector<JITInstanceSP>& instances) {
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    if (table->columns() == 0) return dict;
    fillInstanceRows(table, instances);
    for (int r = 0; r < table->size(); ++r) dict->set(instances[r]->getAttribute(0).toConstantSP(false), instances[r]);
    return dict;
}

}  // namespace

ConstantSP convertEngineOutputTableToDictOfClass(const TableSP& table, const QuorinClassSP& cls) {
    std::vector<JITInstanceSP> instances;
    // Fresh instances are made on every call, one per row.
    for (int r = 0; r < table->size(); ++r) instances.emplace_back(new JITQuorinInstance(cls));
    return fillInstances(table, instances);
}

// The caller's list only grows to the row count. Instances already in it are reused whatever class
// they were made with; cls is used only for new ones.
ConstantSP convertEngineTableToDictOfClass(const TableSP& table, std::vector<JITInstanceSP>& instances,
                                           QuorinClassSP& cls) {
    while (static_cast<int>(instances.size()) < table->size()) instances.emplace_back(new JITQuorinInstance(cls));
    return fillInstances(table, instances);
}

// The cached dictionary is reused when this object is its only holder, its version is unchanged
// since it was built, it mapped n instances, and each position still has the same instance with a
// symbol matching the recorded one. Otherwise it is rebuilt.
const DictionarySP& StepInstances::wrap(const std::vector<JITInstanceSP>& instances, int n, int symbolAttribute) {
    bool same = !dict_.isNull() && dict_.count() == 1 && dict_->version() == version_ &&
                static_cast<int>(shown_.size()) == n;
    for (int k = 0; same && k < n; ++k) {
        const Constant* symbol = symbolObject(instances[k].get(), symbolAttribute);
        // The symbol object it was mapped by (kept alive and so unchanged), or another of the same text.
        same = shown_[k] == instances[k].get() && symbol != nullptr &&
               (symbol == symbolObjects_[k].get() ||
                (symbol->getType() == DT_STRING ? holdsText(symbol, symbols_[k]) : symbol->getString() == symbols_[k]));
    }
    if (same) return dict_;
    dict_ = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    shown_.resize(n);
    symbols_.resize(n);
    symbolObjects_.resize(n);
    for (int k = 0; k < n; ++k) {
        // An object cell is read with peekAttribute so the instance's other cells stay unfilled;
        // any other cell goes through getAttribute.
        const AvoltValue& held = instances[k]->peekAttribute(symbolAttribute);
        ConstantSP key = (held.type == Avolt::COUNTER ? held : instances[k]->getAttribute(symbolAttribute))
                             .toConstantSP(false);
        dict_->set(key, instances[k]);
        shown_[k] = instances[k].get();
        // The key's text, its object and the instance are recorded per position for the next
        // call's comparison. version_ is read after all sets, so those sets do not count as a
        // change.
        symbols_[k] = key->getString();
        symbolObjects_[k] = key;
    }
    version_ = dict_->version();
    return dict_;
}

// Prepares instances_[offset, offset + n) for the class and returns the whole list, which may be
// longer.
std::vector<JITInstanceSP>& StepInstances::take(int offset, int n, const QuorinClassSP& cls) {
    // Only an offset of 0 triggers this. Dropping dict_ and shown_ forces the next wrap to
    // rebuild.
    if (offset == 0 && !dict_.isNull() && dict_.count() != 1) {
        // The strategy kept the last dictionary: its instances stay as they are.
        instances_.clear();
        dict_ = DictionarySP();
        shown_.clear();
    }
    int end = offset + n;
    while (static_cast<int>(instances_.size()) < end) instances_.emplace_back(new JITQuorinInstance(cls));
    // An instance held beyond its own holders, or made for another class, is swapped for a fresh
    // one, so outside holders keep their values.
    for (int k = offset; k < end; ++k) {
        // Held by this list, by the dictionary when it maps it, and by nothing else.
        if (instances_[k].count() > ownHolders(k) || instances_[k]->getClassId() != cls->getClassId())
            instances_[k] = new JITQuorinInstance(cls);
    }
    return instances_;
}

// n is clamped to the list length, so a larger count materialises every instance.
void StepInstances::materialise(int n) {
    n = std::min(n, static_cast<int>(instances_.size()));
    for (int k = 0; k < n; ++k) instances_[k]->materialise();
}

// Pending instances seen from outside are materialised, whether through a dictionary someone else
// kept or a reference beyond ownHolders; the rest have their pending state dropped. n is clamped
// to the list length.
void StepInstances::settle(int n) {
    n = std::min(n, static_cast<int>(instances_.size()));
    const bool dictionaryKept = !dict_.isNull() && dict_.count() != 1;
    for (int k = 0; k < n; ++k) {
        JITQuorinInstance& instance = *instances_[k];
        if (!instance.isPending()) continue;
        if (dictionaryKept || instances_[k].count() > ownHolders(k))
            instance.materialise();
        else
            instance.dropPending();
    }
}

// instances_ may be longer than the table; only its first n entries are filled and mapped.
const DictionarySP& StepInstances::fill(const TableSP& table, const QuorinClassSP& cls) {
    int n = table->size();
    take(0, n, cls);
    fillInstanceRows(table, instances_);
    return wrap(instances_, n);
}

// Attribute 0 takes the symbol, and attributes 1 to count take the numbers in order.
void fillSymbolRow(JITQuorinInstance& instance, const std::string& symbol, const CellNumber* numbers, size_t count) {
    Constant* held = instance.getAttribute(0).type == Avolt::COUNTER ? instance.getAttribute(0).payload.obj : nullptr;
    // The in-place rewrite needs a plain String held only by this cell, a non-null current cell
    // and a non-empty symbol, so an empty symbol never takes this path.
    if (held != nullptr && held->getRefCount() == 1 && typeid(*held) == typeid(String) && held->getType() == DT_STRING &&
        !symbol.empty() && !instance.getAttribute(0).isNull()) {
        // The instance alone holds its text: rewritten in place.
        held->setString(QuorinString(symbol));
    } else if (!holdsText(held, symbol)) {
        ConstantSP text = new String(symbol);
        AvoltValue cell;
        constantToAvoltValue(text, cell, true);
        instance.setAttribute(0, cell);
    }
    for (size_t k = 0; k < count; ++k) {
        int attr = static_cast<int>(k) + 1;
        AvoltValue& own = instance.getAttributeRef(attr);
        // A cell of the same kind is copied whole, flags included; otherwise setAttribute converts
        // it.
        if (own.type == numbers[k].cell.type)
            own = numbers[k].cell;
        else
            instance.setAttribute(attr, numbers[k].cell);
    }
}

// The row has count + 1 values: the symbol text first, then each number cell as a constant.
std::vector<ConstantSP> symbolRowValues(const std::string& symbol, const CellNumber* numbers, size_t count) {
    std::vector<ConstantSP> row;
    row.reserve(count + 1);
    row.emplace_back(new String(symbol));
    for (size_t k = 0; k < count; ++k) row.push_back(numbers[k].cell.toConstantSP(false));
    return row;
}

// All cells are checked before any is written, so false leaves row unchanged. E.g. numbers {LONG
// 5, DOUBLE 1.5} need row[1] to be a LONG scalar and row[2] a DOUBLE scalar; row[0] and anything
// past row[2] are not touched.
bool writeSymbolRowValues(std::vector<ConstantSP>& row, const CellNumber* numbers, size_t count) {
    // Cells after the numbers (an account's name) keep their value.
    if (row.size() < count + 1) return false;
    for (size_t k = 0; k < count; ++k) {
        const Constant& v = *row[k + 1];
        const DATA_TYPE want = numbers[k].cell.type == Avolt::LONG ? DT_LONG : DT_DOUBLE;
        if (!v.isScalar() || v.getType() != want) return false;
    }
    for (size_t k = 0; k < count; ++k) {
        const AvoltValue& c = numbers[k].cell;
        if (c.type == Avolt::LONG)
            row[k + 1]->setLong(c.payload.l);
        else
            row[k + 1]->setDouble(c.payload.d);
    }
    return true;
}

// A JIT instance takes row[i] at attribute i via setValue; any other object gets it through set
// with the Int key i.
void fillInstance(const ConstantSP& instance, const std::vector<ConstantSP>& row) {
    auto* target = dynamic_cast<JITQuorinInstance*>(instance.get());
    for (size_t i = 0; i < row.size(); ++i) {
        if (target != nullptr)
            target->setValue(static_cast<int>(i), row[i]);
        else
            instance->set(new Int(static_cast<int>(i)), row[i]);
    }
}

}  // namespace BacktestPlugin
}  // namespace qrn
