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
constexpr int INDICATOR_POOL = 1024;

ConstantSP emptyVector(DATA_TYPE type) { return Util::createVector(type, 0, 0, true, type == DT_DECIMAL128 ? 8 : 0); }
}  // namespace

QuorinClassSP createJitClass(const std::vector<Field>& fields, const std::string& name) {
    QuorinClassSP cls = new QuorinClass("Backtest", name);
    for (const Field& f : fields) {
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

void initJITContextIndex(CommonContextInfo& info) {
    info.barTimeIndex = 2;
    info.tradeDateIndex = 1;
    info.tradeTimeIndex = 0;
    info.engineIndex = 3;
}

void setJITClassAttriute(const QuorinClassSP& cls, const std::vector<std::string>& names,
                         const std::vector<DATA_TYPE>& types) {
    for (size_t i = 0; i < names.size(); ++i) {
        int code = types[i];
        ConstantSP def = code > ARRAY_TYPE_BASE ? emptyVector(static_cast<DATA_TYPE>(code - ARRAY_TYPE_BASE))
                                                : Util::createNullConstant(code);
        cls->addAttributeWithType(names[i], 0, def);
    }
}

QuorinClassSP initJITClass(const std::string& name, const std::vector<std::string>& names,
                           const std::vector<DATA_TYPE>& types, bool kline, const std::string& module) {
    QuorinClassSP cls = new QuorinClass(module, name);
    setJITClassAttriute(cls, names, types);
    if (kline)
        setJITClassAttriute(cls, {"open", "close", "low", "high", "volume"},
                            {DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG});
    cls->finishJit();
    return cls;
}

ConstantSP createConstantByTypeForm(int form, DATA_TYPE type) {
    if (form == 1) return emptyVector(type);
    if (form != 0) throw RuntimeException(PREFIX + "unsupport form for createConstantByTypeForm " + std::to_string(form));
    if (type == DT_STRING || type == DT_SYMBOL) return new String("string");
    if (type == DT_DECIMAL128) return Util::createConstant(DT_DECIMAL128, 8);
    return Util::createConstant(type);
}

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

std::pair<QuorinClassSP, JITInstanceSP> createJITClass(const std::string& name, const std::vector<Field>& fields,
                                                       bool withInstance) {
    QuorinClassSP cls = new QuorinClass("BacktestClass", name);
    for (const Field& f : fields) cls->addAttributeWithType(f.name, 0, createConstantByTypeForm(f.isArray, f.type));
    cls->finishJit();
    return {cls, withInstance ? createJITInstance(cls, fields) : JITInstanceSP()};
}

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

AvoltJitFuncPtr getJITVersionFunction(const FunctionDefSP& function, const std::string& name) {
    try {
        AvoltJitFuncPtr entry = function->getAvoltJitFuncPtr();
        if (entry == nullptr) throw RuntimeException(name + " does not have a JIT version");
        return entry;
    } catch (const std::exception& e) {
        throw RuntimeException("compile function " + name + " fail, reason: " + e.what());
    }
}

namespace {
QuorinClassSP classOfLists(const std::string& name, const ColNames& names, const ColTypes& types) {
    return initJITClass(name, names, types, false, "BacktestClass");
}
}  // namespace

QuorinClassSP getStockTotalPortfoliosClass() {
    static const QuorinClassSP cls =
        classOfLists("StockTotalPortfolios", stockTotalPortfoliosColNames, stockTotalPortfoliosColTypes);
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

QuorinClassSP getCryptocurrencyPositionClass() {
    static const QuorinClassSP cls = createJitClass(gCryptocurrencyPositionFields, "CryptocurrencyPosition");
    return cls;
}

QuorinClassSP getCryptocurrencyEquityClass() {
    static const QuorinClassSP cls = createJitClass(gCryptocurrencyEquityFields, "CryptocurrencyTotalPortfolio");
    return cls;
}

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

JITInstanceSP convertDictToJITClassInstance(ConstantSP context, const std::string& className) {
    if (context.isNull() || context->isNull())
        context = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    if (!context->isDictionary()) throw RuntimeException(PREFIX + "Invalid config: config context must be a dictionary");
    if (context->getKeyType() != DT_STRING || context->getType() != DT_ANY)
        throw RuntimeException(PREFIX + "Invalid config: config context must be a string->any dictionary");
    for (const char* key : {"tradeTime", "tradeDate", "barTime", "engine"}) {
        ConstantSP v = context->getMember(std::string(key));
        if (!v.isNull() && !v->isNull())
            throw RuntimeException(PREFIX +
                                   "Invalid config: config context dictionary should't have these keys: tradeTime, "
                                   "tradeDate, barTime, engine.");
    }
    QuorinClassSP cls = new QuorinClass("BacktestClass", className);
    cls->addAttributeWithType("tradeTime", 0, Util::createNullConstant(DT_TIMESTAMP));
    cls->addAttributeWithType("tradeDate", 0, Util::createNullConstant(DT_DATE));
    cls->addAttributeWithType("barTime", 0, Util::createNullConstant(DT_TIMESTAMP));
    cls->addAttributeWithType("engine", 0, Util::createNullConstant(DT_LONG));
    // Values through the dictionary itself: a copy of its value list would copy functions too.
    ConstantSP keys = context->keys();
    std::vector<ConstantSP> values;
    for (int i = 0; i < keys->size(); ++i) values.push_back(context->getMember(keys->get(i)));
    for (int i = 0; i < keys->size(); ++i) cls->addAttributeWithType(keys->getString(i), 0, values[i]);
    cls->finishJit();

    JITInstanceSP instance = new JITQuorinInstance(cls);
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

// Writes column `column` of rows [0, n) into attribute `attr` of the instances, in the column's own kind:
// straight into the cells where they are of that kind, through a converting assignment elsewhere.
void fillAttribute(std::vector<JITInstanceSP>& instances, int attr, const ConstantSP& column, int n) {
    DATA_TYPE type = column->getType();
    Avolt::ValueType kind = Avolt::cellTypeOf(type, DF_SCALAR);
    auto put = [&](int r, uint64_t bits, bool isNull) {
        JITQuorinInstance& instance = *instances[r];
        AvoltValue& own = instance.getAttributeRef(attr);
        if (own.type == kind) {
            own.payload.bits = bits;
            own.flags = isNull ? AvoltValue::NULL_FLAG : 0;
            return;
        }
        AvoltValue cell;
        cell.type = kind;
        cell.payload.bits = bits;
        if (isNull) cell.setNull(true);
        instance.setAttribute(attr, cell);
    };
    // The payload of a cell of `kind` holding v, its other bytes clear.
    auto bitsOf = [](auto v) {
        AvoltValue c;
        c.payload.bits = 0;
        std::memcpy(&c.payload, &v, sizeof v);
        return c.payload.bits;
    };
    for (int start = 0; start < n; start += BLOCK) {
        int len = std::min(BLOCK, n - start);
        switch (kind) {
            case Avolt::BOOL:
            case Avolt::CHAR: {
                char buf[BLOCK];
                const char* v = column->getCharConst(start, len, buf);
                for (int i = 0; i < len; ++i) put(start + i, bitsOf(v[i]), v[i] == CHAR_NULL);
                break;
            }
            case Avolt::SHORT: {
                short buf[BLOCK];
                const short* v = column->getShortConst(start, len, buf);
                for (int i = 0; i < len; ++i) put(start + i, bitsOf(v[i]), v[i] == SHORT_NULL);
                break;
            }
            case Avolt::INT:
            case Avolt::DATE:
            case Avolt::TIME:
            case Avolt::SECOND: {
                int buf[BLOCK];
                const int* v = column->getIntConst(start, len, buf);
                for (int i = 0; i < len; ++i) put(start + i, bitsOf(v[i]), v[i] == INT_NULL);
                break;
            }
            case Avolt::LONG:
            case Avolt::TIMESTAMP: {
                long long buf[BLOCK];
                const long long* v = column->getLongConst(start, len, buf);
                for (int i = 0; i < len; ++i) put(start + i, bitsOf(v[i]), v[i] == LONG_NULL);
                break;
            }
            case Avolt::FLOAT: {
                float buf[BLOCK];
                const float* v = column->getFloatConst(start, len, buf);
                for (int i = 0; i < len; ++i) put(start + i, bitsOf(v[i]), v[i] == FLOAT_NULL);
                break;
            }
            case Avolt::DOUBLE: {
                double buf[BLOCK];
                const double* v = column->getDoubleConst(start, len, buf);
                for (int i = 0; i < len; ++i) put(start + i, bitsOf(v[i]), v[i] == DOUBLE_NULL);
                break;
            }
            default:
                // Kinds without a plain cell (strings, decimals, arrays...) travel as objects.
                for (int i = 0; i < len; ++i) {
                    ConstantSP item = column->get(start + i);
                    AvoltValue c;
                    constantToAvoltValue(item, c, false);
                    instances[start + i]->setAttribute(attr, c);
                }
        }
    }
}

// The symbol object of an instance's symbol attribute (a string cell), or null when it holds none.
const Constant* symbolObject(const JITQuorinInstance* instance, int attribute = 0) {
    const AvoltValue& cell = instance->getAttribute(attribute);
    return cell.type == Avolt::COUNTER ? cell.payload.obj : nullptr;
}

// Whether `symbol` is a non-null string of the text.
bool holdsText(const Constant* symbol, std::string_view text) {
    if (symbol == nullptr) return false;
    if (typeid(*symbol) == typeid(String))  // a plain string is null when empty
        return !text.empty() && static_cast<const String*>(symbol)->getText().view() == text;
    return symbol->getType() == DT_STRING && !symbol->isNull() && static_cast<const String*>(symbol)->getText().view() == text;
}

}  // namespace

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
            if (holdsText(symbolObject(instance.get()), v[i]->view())) continue;
            ConstantSP key = new String(v[i]->getString());
            AvoltValue cell;
            constantToAvoltValue(key, cell, true);
            instance->setAttribute(0, cell);
        }
    }
    for (int j = 1; j < table->columns(); ++j) fillAttribute(instances, j, table->getColumn(j), n);
    for (int r = 0; r < n; ++r) instances[r]->setTemporary(false);
}

namespace {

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
    for (int r = 0; r < table->size(); ++r) instances.emplace_back(new JITQuorinInstance(cls));
    return fillInstances(table, instances);
}

ConstantSP convertEngineTableToDictOfClass(const TableSP& table, std::vector<JITInstanceSP>& instances,
                                           QuorinClassSP& cls) {
    while (static_cast<int>(instances.size()) < table->size()) instances.emplace_back(new JITQuorinInstance(cls));
    return fillInstances(table, instances);
}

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
        ConstantSP key = instances[k]->getAttribute(symbolAttribute).toConstantSP(false);
        dict_->set(key, instances[k]);
        shown_[k] = instances[k].get();
        symbols_[k] = key->getString();
        symbolObjects_[k] = key;
    }
    version_ = dict_->version();
    return dict_;
}

std::vector<JITInstanceSP>& StepInstances::take(int offset, int n, const QuorinClassSP& cls) {
    if (offset == 0 && !dict_.isNull() && dict_.count() != 1) {
        // The strategy kept the last dictionary: its instances stay as they are.
        instances_.clear();
        dict_ = DictionarySP();
        shown_.clear();
    }
    int end = offset + n;
    while (static_cast<int>(instances_.size()) < end) instances_.emplace_back(new JITQuorinInstance(cls));
    for (int k = offset; k < end; ++k) {
        // Held by this list, by the dictionary when it maps it, and by nothing else.
        int holders = 1 + (k < static_cast<int>(shown_.size()) && shown_[k] == instances_[k].get());
        if (instances_[k].count() > holders || instances_[k]->getClassId() != cls->getClassId())
            instances_[k] = new JITQuorinInstance(cls);
    }
    return instances_;
}

const DictionarySP& StepInstances::fill(const TableSP& table, const QuorinClassSP& cls) {
    int n = table->size();
    take(0, n, cls);
    fillInstanceRows(table, instances_);
    return wrap(instances_, n);
}

CellNumber::CellNumber(long long v) {
    cell.type = Avolt::LONG;
    cell.payload.l = v;
    if (v == LONG_NULL) cell.flags = AvoltValue::NULL_FLAG;
}

CellNumber::CellNumber(double v) {
    cell.type = Avolt::DOUBLE;
    cell.payload.d = std::isfinite(v) ? v : DOUBLE_NULL;
    if (cell.payload.d == DOUBLE_NULL) cell.flags = AvoltValue::NULL_FLAG;
}

void fillSymbolRow(JITQuorinInstance& instance, const std::string& symbol, const CellNumber* numbers, size_t count) {
    if (!holdsText(symbolObject(&instance), symbol)) {
        ConstantSP text = new String(symbol);
        AvoltValue cell;
        constantToAvoltValue(text, cell, true);
        instance.setAttribute(0, cell);
    }
    for (size_t k = 0; k < count; ++k) {
        int attr = static_cast<int>(k) + 1;
        AvoltValue& own = instance.getAttributeRef(attr);
        if (own.type == numbers[k].cell.type)
            own = numbers[k].cell;
        else
            instance.setAttribute(attr, numbers[k].cell);
    }
}

std::vector<ConstantSP> symbolRowValues(const std::string& symbol, const CellNumber* numbers, size_t count) {
    std::vector<ConstantSP> row;
    row.reserve(count + 1);
    row.emplace_back(new String(symbol));
    for (size_t k = 0; k < count; ++k) row.push_back(numbers[k].cell.toConstantSP(false));
    return row;
}

bool writeSymbolRowValues(std::vector<ConstantSP>& row, const CellNumber* numbers, size_t count) {
    if (row.size() != count + 1) return false;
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
