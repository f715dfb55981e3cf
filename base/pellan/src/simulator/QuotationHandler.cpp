#include "QuotationHandler.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "SubTable.h"
#include "Table.h"
#include "TypeTraits.h"
#include "Util.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {

namespace {

bool isText(DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL; }

// Integral and temporal types, stored as integers of their width.
bool isIntegral(DATA_TYPE t) {
    if (t == DT_DECIMAL32 || t == DT_DECIMAL64) return false;  // scaled: not an integer count
    Phys p = physOf(t);
    return p == P_CHAR || p == P_SHORT || p == P_INT || p == P_LONG;
}

bool isFloating(DATA_TYPE t) { return t == DT_FLOAT || t == DT_DOUBLE; }

// Whole-text decimal integer within the type's range; the null sentinel is not a value.
bool parseInteger(DATA_TYPE t, const char* begin, const char* end, long long& out) {
    std::string text(begin, end);
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return false;
    errno = 0;
    char* stop = nullptr;
    long long v = std::strtoll(text.c_str(), &stop, 10);
    if (errno != 0 || stop != text.c_str() + text.size()) return false;
    if (t == DT_BOOL) {
        if (v != 0 && v != 1) return false;
    } else {
        bool ok = true;
        withPhys(physOf(t), [&](auto zero) {
            using T = decltype(zero);
            if constexpr (std::is_integral_v<T> && sizeof(T) <= 8) {
                ok = v > static_cast<long long>(nullOf<T>()) && v <= static_cast<long long>(std::numeric_limits<T>::max());
            }
        });
        if (!ok) return false;
    }
    out = v;
    return true;
}

bool parseFloating(const char* begin, const char* end, double& out) {
    std::string text(begin, end);
    if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) return false;
    errno = 0;
    char* stop = nullptr;
    double v = std::strtod(text.c_str(), &stop);
    if (stop != text.c_str() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

template <class T>
void appendOne(Vector* v, T value) {
    if constexpr (std::is_same_v<T, char>)
        v->appendChar(&value, 1);
    else if constexpr (std::is_same_v<T, short>)
        v->appendShort(&value, 1);
    else if constexpr (std::is_same_v<T, int>)
        v->appendInt(&value, 1);
    else if constexpr (std::is_same_v<T, long long>)
        v->appendLong(&value, 1);
    else if constexpr (std::is_same_v<T, float>)
        v->appendFloat(&value, 1);
    else
        v->appendDouble(&value, 1);
}

// Appends an integer or a null of the column's storage.
void appendInteger(Vector* v, DATA_TYPE t, long long value, bool null) {
    if (t == DT_BOOL) {
        char c = null ? CHAR_NULL : static_cast<char>(value);
        v->appendBool(&c, 1);
        return;
    }
    withPhys(physOf(t), [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 8) appendOne<T>(v, null ? nullOf<T>() : static_cast<T>(value));
    });
}

void appendFloating(Vector* v, DATA_TYPE t, double value, bool null) {
    if (t == DT_FLOAT)
        appendOne<float>(v, null ? FLOAT_NULL : static_cast<float>(value));
    else
        appendOne<double>(v, null ? DOUBLE_NULL : value);
}

VectorSP indexVector(const std::vector<INDEX>& rows) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
    std::vector<int> ints(rows.begin(), rows.end());
    v->appendInt(ints.data(), static_cast<int>(ints.size()));
    return v;
}

[[noreturn]] void wrongSize() { throw RuntimeException("Wrong indicator size."); }

}  // namespace

void QuotationHandler::setSchema(Heap*, const TableSP& emptyTable, int symbolColumn, int sourceTypeColumn,
                                 int reserved) {
    std::vector<Column> columns;
    for (int i = 0; i < emptyTable->columns(); ++i) {
        Column c;
        c.name = emptyTable->getColumnName(i);
        c.type = emptyTable->getColumnType(i);
        c.isArray = isArrayType(c.type);
        c.element = c.isArray ? static_cast<DATA_TYPE>(c.type - ARRAY_TYPE_BASE) : c.type;
        if (c.element == DT_SYMBOL) c.element = DT_STRING;
        bool known = c.isArray ? isIntegral(c.element) || isFloating(c.element)
                               : isText(c.element) || isIntegral(c.element) || isFloating(c.element);
        if (!known)
            throw RuntimeException("Quotation records can't hold column " + c.name + " of type " +
                                   Util::getDataTypeString(c.type) + ".");
        c.values = Util::createVector(c.element, 0, 1024);
        columns.push_back(std::move(c));
    }
    schema_ = emptyTable;
    symbolIndex_ = symbolColumn;
    sourceTypeIndex_ = sourceTypeColumn;
    reserved_ = reserved;
    columns_ = std::move(columns);
    rows_ = 0;
    staging_.assign(columns_.size(), Field());
}

bool QuotationHandler::parseField(const Column& column, const char* begin, const char* end, Field& out) const {
    out.null = begin == end;
    out.ints.clear();
    out.doubles.clear();
    if (column.isArray) {
        out.null = false;
        const char* p = begin;
        while (p < end) {
            const char* q = p;
            while (q < end && *q != ' ') ++q;
            if (isFloating(column.element)) {
                double d;
                if (!parseFloating(p, q, d)) return false;
                out.doubles.push_back(d);
            } else {
                long long i;
                if (!parseInteger(column.element, p, q, i)) return false;
                out.ints.push_back(i);
            }
            if (q == end) break;
            p = q + 1;
            if (p == end) return false;  // a trailing blank leaves an empty element
        }
        return true;
    }
    if (isText(column.element)) {
        out.s.assign(begin, end);
        return true;
    }
    if (out.null) return true;
    if (isFloating(column.element)) return parseFloating(begin, end, out.d);
    return parseInteger(column.element, begin, end, out.i);
}

void QuotationHandler::appendField(Column& column, const Field& field) {
    Vector* v = column.values.get();
    if (column.isArray) {
        if (isFloating(column.element))
            for (double d : field.doubles) appendFloating(v, column.element, d, false);
        else
            for (long long i : field.ints) appendInteger(v, column.element, i, false);
        column.ends.push_back(static_cast<int>(v->size()));
        return;
    }
    if (isText(column.element))
        v->appendString(&field.s, 1);
    else if (isFloating(column.element))
        appendFloating(v, column.element, field.d, field.null);
    else
        appendInteger(v, column.element, field.i, field.null);
    if (field.null) v->setNullFlag(true);
}

void QuotationHandler::appendCombineQuotation(const std::string& body) {
    if (schema_.isNull()) throw RuntimeException("The quotation handler has no schema.");
    const char* p = body.data();
    const char* end = p + body.size();
    size_t n = columns_.size();
    size_t k = 0;
    // Every field parses before any is appended: a bad record leaves the buffer as it was.
    while (true) {
        const char* q = p;
        while (q < end && *q != ',') ++q;
        if (k >= n || !parseField(columns_[k], p, q, staging_[k]))
            throw RuntimeException("Invalid quotation record: " + body);
        ++k;
        if (q == end) break;
        p = q + 1;
    }
    if (k != n) throw RuntimeException("Invalid quotation record: " + body);
    for (size_t i = 0; i < n; ++i) appendField(columns_[i], staging_[i]);
    ++rows_;
}

VectorSP QuotationHandler::columnVector(const Column& column) const {
    VectorSP values = column.values->getValue().getAs<Vector>();
    if (column.isArray) {
        VectorSP ends = Util::createVector(DT_INT, 0, static_cast<INDEX>(column.ends.size()));
        ends->appendInt(column.ends.data(), static_cast<int>(column.ends.size()));
        VectorSP array = Util::createArrayVector(ends, values);
        if (array.isNull()) throw RuntimeException("Quotation records: inconsistent array column " + column.name + ".");
        return array;
    }
    if (column.type == DT_SYMBOL) {
        VectorSP symbols = Util::createVector(DT_SYMBOL, 0, values->size());
        symbols->append(values);
        return symbols;
    }
    return values;
}

TableSP QuotationHandler::getTable() const {
    if (schema_.isNull()) throw RuntimeException("The quotation handler has no schema.");
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (const Column& c : columns_) {
        names.push_back(c.name);
        cols.push_back(columnVector(c));
    }
    return Util::createTable(names, cols);
}

void QuotationHandler::rowsBySymbol(std::vector<std::string>& symbols, std::vector<std::vector<INDEX>>& rows) const {
    std::unordered_map<std::string, size_t> slot;
    const Vector* symbolCol = columns_.at(symbolIndex_).values.get();
    for (INDEX r = 0; r < rows_; ++r) {
        std::string s = symbolCol->getString(r);
        auto [it, fresh] = slot.emplace(s, symbols.size());
        if (fresh) {
            symbols.push_back(s);
            rows.emplace_back();
        }
        rows[it->second].push_back(r);
    }
}

DictionarySP QuotationHandler::getDict() const {
    TableSP table = getTable();
    std::vector<std::string> symbols;
    std::vector<std::vector<INDEX>> rows;
    rowsBySymbol(symbols, rows);
    DictionarySP out = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (size_t i = 0; i < symbols.size(); ++i) {
        INDEX last = rows[i].back();
        DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        for (int c = 0; c < table->columns(); ++c)
            row->set(new String(table->getColumnName(c)), table->getColumn(c)->get(last));
        out->set(new String(symbols[i]), row);
    }
    return out;
}

DictionarySP QuotationHandler::dictOfTables(const TableSP& table) const {
    std::vector<std::string> symbols;
    std::vector<std::vector<INDEX>> rows;
    rowsBySymbol(symbols, rows);
    DictionarySP out = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (size_t i = 0; i < symbols.size(); ++i) {
        ConstantSP index = indexVector(rows[i]);
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (int c = 0; c < table->columns(); ++c) {
            names.push_back(table->getColumnName(c));
            cols.push_back(table->getColumn(c)->get(index));
        }
        out->set(new String(symbols[i]), Util::createTable(names, cols));
    }
    return out;
}

DictionarySP QuotationHandler::getTickDict() const { return dictOfTables(getTable()); }

TableSP QuotationHandler::withColumnsOf(const TableSP& table, const TableSP& out) const {
    if (out.isNull()) return table;
    if (out->size() != table->size()) wrongSize();
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        cols.push_back(table->getColumn(c));
    }
    for (int c = 1; c < out->columns(); ++c) {
        names.push_back(out->getColumnName(c));
        cols.push_back(out->getColumn(c)->getValue());
    }
    return Util::createTable(names, cols);
}

TableSP QuotationHandler::getTickTableWithIndicator(const TableSP& out) const { return withColumnsOf(getTable(), out); }

TableSP QuotationHandler::getSnapshotBarTableWithIndicator(const TableSP& out) const {
    return withColumnsOf(getTable(), out);
}

DictionarySP QuotationHandler::getTickDictWithIndicator(const TableSP& out) const {
    return dictOfTables(getTickTableWithIndicator(out));
}

DictionarySP QuotationHandler::getSnapshotBarDictWithIndicator(const TableSP& out) const {
    return dictOfTables(getSnapshotBarTableWithIndicator(out));
}

DictionarySP QuotationHandler::getEntrustTradeDictWithIndicator(const TableSP& entrustOut,
                                                                 const TableSP& tradeOut) const {
    TableSP table = getTable();
    // Which output row each record takes: entrust records the next of entrustOut, the others of tradeOut.
    std::vector<INDEX> entrustRow(rows_, -1), tradeRow(rows_, -1);
    INDEX entrusts = 0, trades = 0;
    const ConstantSP& kinds = table->getColumn(sourceTypeIndex_);
    for (INDEX r = 0; r < rows_; ++r) {
        if (kinds->getInt(r) == 0)
            entrustRow[r] = entrusts++;
        else
            tradeRow[r] = trades++;
    }
    if (!entrustOut.isNull() && entrustOut->size() != entrusts) wrongSize();
    if (!tradeOut.isNull() && tradeOut->size() != trades) wrongSize();
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        cols.push_back(table->getColumn(c));
    }
    for (const auto& [out, take] : {std::make_pair(entrustOut, &entrustRow), std::make_pair(tradeOut, &tradeRow)}) {
        if (out.isNull()) continue;
        for (int c = 1; c < out->columns(); ++c) {
            // The record of the other kind gets a null cell.
            const ConstantSP& source = out->getColumn(c);
            ConstantSP null = Util::createConstant(source->getType());
            null->setNull();
            VectorSP column = Util::createVector(source->getType(), 0, rows_);
            for (INDEX r = 0; r < rows_; ++r) column->append((*take)[r] < 0 ? null : source->get((*take)[r]));
            names.push_back(out->getColumnName(c));
            cols.push_back(column);
        }
    }
    return dictOfTables(Util::createTable(names, cols));
}

void QuotationHandler::clear() {
    for (Column& c : columns_) {
        c.values = Util::createVector(c.element, 0, 1024);
        c.ends.clear();
    }
    rows_ = 0;
}

}  // namespace qrn
