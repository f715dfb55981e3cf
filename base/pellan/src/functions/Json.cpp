// JSON on nlohmann-json: toStdJson, fromStdJson, fromJson, jsonExtract,
// parseJsonTable. Only this file includes the library's header.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "FunctionSupport.h"
#include "JsonDepth.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "VectorUtil.h"
#include "Void.h"

namespace qrn::builtin {

namespace {

using json = nlohmann::json;

json parse(const std::string& text, const char* fn) {
    requireJsonDepth(text, fn);
    try {
        // The depth scan runs before the library parser, so deeply nested text is refused before
        // the parser recurses into it. A syntax error is then reported through fail with the
        // library's message.
        return json::parse(text);
    } catch (const json::parse_error& e) {
        fail(fn, std::string("The text is not valid JSON: ") + e.what());
    }
}

// ---- engine values to JSON ----

json element(const ConstantSP& v, INDEX i, int depth);

json scalarJson(const ConstantSP& v) {
    // A null scalar of any type becomes JSON null before its category is looked at.
    if (v->isNull()) return nullptr;
    switch (v->getCategory()) {
        // getBool is compared with zero so the JSON value is a true boolean, not a number.
        case LOGICAL: return v->getBool() != 0;
        case INTEGRAL: return v->getLong();
        case FLOATING:
        case DENARY: {
            double d = v->getDouble();
            // JSON has no NaN or infinity, so non-finite doubles are written as null instead of
            // producing invalid text.
            return std::isfinite(d) ? json(d) : json(nullptr);
        }
        // Any other category is written as its string form.
        default: return v->getString();
    }
}

json toJson(const ConstantSP& v, int depth) {
    // This check runs on every recursive call, so each container level counts against the nesting
    // bound.
    enterJsonLevel(depth);
    // An empty pointer and a VOID value both become JSON null.
    if (v.isNull() || v->getType() == DT_VOID) return nullptr;
    if (v->isTable()) {
        auto* t = static_cast<Table*>(v.get());
        json rows = json::array();
        std::vector<ConstantSP> cols;
        // The column handles are fetched once, so the per-row loop only indexes into them.
        for (int c = 0; c < t->columns(); ++c) cols.push_back(t->getColumn(c));
        for (INDEX r = 0; r < t->rows(); ++r) {
            json row = json::object();
            // Rows become objects keyed by column name. nlohmann::json stores object keys in
            // sorted order, so key order follows the names, not the column order.
            for (int c = 0; c < t->columns(); ++c) row[t->getColumnName(c)] = element(cols[c], r, depth + 1);
            rows.push_back(std::move(row));
        }
        return rows;
    }
    if (v->isDictionary()) {
        ConstantSP keys = v->keys(), values = v->values();
        json out = json::object();
        // Keys are turned into strings. Two keys with the same string form collapse, and the later
        // value overwrites the earlier one.
        for (INDEX i = 0; i < keys->size(); ++i) out[keys->getString(i)] = element(values, i, depth + 1);
        return out;
    }
    if (v->isMatrix()) {
        json out = json::array();
        INDEX rows = v->rows(), cols = v->columns();
        for (INDEX r = 0; r < rows; ++r) {
            json row = json::array();
            // Cells are addressed column-major. With rows=2, the cell at r=1, c=2 is flat index
            // 2*2+1=5. The output is an array of row arrays.
            for (INDEX c = 0; c < cols; ++c) row.push_back(element(v, c * rows + r, depth + 1));
            out.push_back(std::move(row));
        }
        return out;
    }
    if (v->isVector() || v->isPair()) {
        json out = json::array();
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(element(v, i, depth + 1));
        return out;
    }
    if (v->isScalar()) return scalarJson(v);
    // Reached for values that are not a table, dictionary, matrix, vector, pair or scalar.
    fail("toStdJson", "The value cannot be written as JSON");
}

// Element i by flat position (a matrix's cell, not its column).
json element(const ConstantSP& v, INDEX i, int depth) {
    // A DT_ANY container can hold any value in each cell, so the cell is converted recursively.
    // Typed containers hold only scalars.
    if (v->getType() == DT_ANY) return toJson(elementAt(v, i), depth);
    if (v->isNull(i)) return nullptr;
    return scalarJson(elementAt(v, i));
}

// ---- JSON to engine values ----

ConstantSP fromValue(const json& j, bool tables);

ConstantSP fromArrayAsDoubles(const json& j) {
    // This is the fallback when an integer array holds an unsigned value above LLONG_MAX. Every
    // number becomes a double, which may round large integers.
    VectorSP out = Util::createVector(DT_DOUBLE, static_cast<INDEX>(j.size()));
    bool nulls = false;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].is_null()) {
            out->setNull(static_cast<INDEX>(i));
            nulls = true;
        } else {
            out->setDouble(static_cast<INDEX>(i), j[i].get<double>());
        }
    }
    // The null flag records whether any element was set to null.
    out->setNullFlag(nulls);
    return out;
}

// An array of scalars of one kind becomes a typed vector; anything else a tuple.
ConstantSP fromArray(const json& j, bool tables) {
    // Nulls are skipped here, so they do not decide the element type.
    bool ints = true, nums = true, strs = true, bools = true;
    for (const json& e : j) {
        if (e.is_null()) continue;
        ints &= e.is_number_integer();
        nums &= e.is_number();
        strs &= e.is_string();
        bools &= e.is_boolean();
    }
    INDEX n = static_cast<INDEX>(j.size());
    // An empty array counts as all-null, so both empty and all-null arrays fall through to the
    // DT_ANY branch below.
    bool allNull = std::all_of(j.begin(), j.end(), [](const json& e) { return e.is_null(); });
    if (!allNull && (ints || nums || strs || bools)) {
        // Booleans are tested first. A mix of integers and floats, such as [1, 2.5, null], leaves
        // ints false and nums true, so it becomes a double vector with one null.
        DATA_TYPE t = bools ? DT_BOOL : ints ? DT_LONG : nums ? DT_DOUBLE : DT_STRING;
        VectorSP out = Util::createVector(t, n);
        bool nulls = false;
        for (INDEX i = 0; i < n; ++i) {
            const json& e = j[i];
            if (e.is_null()) {
                out->setNull(i);
                nulls = true;
            } else if (t == DT_BOOL) {
                out->setBool(i, e.get<bool>());
            } else if (t == DT_LONG) {
                // One unsigned value above LLONG_MAX makes the whole array restart as doubles. For
                // example, [1, 18446744073709551615] becomes a double vector.
                if (e.is_number_unsigned() && e.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
                    return fromArrayAsDoubles(j);
                out->setLong(i, e.get<long long>());
            } else if (t == DT_DOUBLE) {
                out->setDouble(i, e.get<double>());
            } else {
                out->setString(i, e.get<std::string>());
            }
        }
        out->setNullFlag(nulls);
        return out;
    }
    VectorSP out = Util::createVector(DT_ANY, n);
    // Mixed arrays, and arrays that hold nested arrays or objects, convert each element on its
    // own.
    for (INDEX i = 0; i < n; ++i) out->set(i, fromValue(j[i], tables));
    return out;
}

ConstantSP fromValue(const json& j, bool tables) {
    // Every level of the conversion passes through here, via fromArray and the object branch, so
    // deep nesting is checked at each level.
    Util::checkValueNesting();
    switch (j.type()) {
        case json::value_t::null: return new Void();
        case json::value_t::boolean: return new Bool(j.get<bool>());
        case json::value_t::number_integer: return new Long(j.get<long long>());
        case json::value_t::number_unsigned: {
            unsigned long long u = j.get<unsigned long long>();
            // Unsigned values above LLONG_MAX do not fit a Long, so they become a Double.
            if (u > static_cast<unsigned long long>(LLONG_MAX)) return new Double(static_cast<double>(u));
            return new Long(static_cast<long long>(u));
        }
        case json::value_t::number_float: return new Double(j.get<double>());
        case json::value_t::string: return new String(j.get<std::string>());
        case json::value_t::array: return fromArray(j, tables);
        case json::value_t::object: {
            // Only fromJson asks for tables. An empty object always becomes a dictionary.
            if (tables && !j.empty()) {
                // an object of arrays of one length is a table of columns
                bool columns = true;
                size_t len = 0;
                bool first = true;
                for (auto it = j.begin(); it != j.end() && columns; ++it) {
                    // The size is compared with the previous member's length, and the loop stops
                    // at the first mismatch. For {"a":[1,2],"b":[3]}, the check fails on "b".
                    columns = it->is_array() && (first || it->size() == len);
                    len = it->is_array() ? it->size() : 0;
                    first = false;
                }
                if (columns) {
                    std::vector<std::string> names;
                    std::vector<ConstantSP> cols;
                    for (auto it = j.begin(); it != j.end(); ++it) {
                        ConstantSP col = fromArray(*it, tables);
                        // A column that converts to a tuple cannot be a typed column, so the
                        // object falls back to a dictionary. The exception is when len is 0,
                        // because an empty array always converts to DT_ANY.
                        if (col->getType() == DT_ANY && len > 0) {
                            columns = false;
                            break;
                        }
                        // Empty columns, as in {"a":[],"b":[]}, are replaced with empty double
                        // vectors, giving a zero-row table.
                        if (len == 0) col = Util::createVector(DT_DOUBLE, 0);
                        names.push_back(it.key());
                        cols.push_back(col);
                    }
                    if (columns) {
                        ObjectPtr<Table> t = Util::createTable(names, cols);
                        // If createTable gives back nothing, the object is built as a dictionary
                        // instead.
                        if (!t.isNull()) return t;
                    }
                }
            }
            // Keys are strings and values may be of any type, so each member is converted
            // recursively.
            DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
            for (auto it = j.begin(); it != j.end(); ++it) d->set(new String(it.key()), fromValue(*it, tables));
            return d;
        }
        default: return new Void();
    }
}

// toStdJson(obj): standard JSON text; a table is an array of row objects.
ConstantSP toStdJsonFn(Call& c) { return new String(toJson(c[0], 1).dump()); }

// fromStdJson(text): objects become dictionaries, arrays of one kind vectors.
ConstantSP fromStdJsonFn(Call& c) {
    std::string text = requireText(c[0], c.name, "jsonStr");
    // With tables off, an object of equal-length arrays stays a dictionary of vectors.
    return fromValue(parse(text, c.name), false);
}

// fromJson(text): as fromStdJson, and an object of equally long arrays (what
// toJson makes of a table) becomes a table.
ConstantSP fromJsonFn(Call& c) {
    std::string text = requireText(c[0], c.name, "jsonStr");
    return fromValue(parse(text, c.name), true);
}

// A JSON path of the form $.a.b[0]['c d'].
json::json_pointer pointerOf(const std::string& path, const char* fn) {
    // The result is a JSON Pointer string. For example, "$.a.b[0]['c d']" becomes "/a/b/0/c d",
    // and "$" alone becomes "", which selects the whole document.
    std::string out;
    size_t i = 0;
    // The leading $ may be omitted.
    if (i < path.size() && path[i] == '$') ++i;
    // Pointer syntax reserves ~ and /, so they are escaped as ~0 and ~1 inside keys.
    auto escape = [](std::string key) {
        std::string e;
        for (char ch : key) {
            if (ch == '~') e += "~0";
            else if (ch == '/') e += "~1";
            else e += ch;
        }
        return e;
    };
    while (i < path.size()) {
        if (path[i] == '.') {
            size_t j = ++i;
            while (j < path.size() && path[j] != '.' && path[j] != '[') ++j;
            // Two dots in a row, as in "$..a", give an empty key and are refused.
            if (j == i) fail(fn, "path has an empty key: " + path);
            out += "/" + escape(path.substr(i, j - i));
            i = j;
        } else if (path[i] == '[') {
            // The bracket ends at the first ']', so a quoted key that contains ']' is cut short.
            size_t j = path.find(']', i);
            if (j == std::string::npos) fail(fn, "path has an unclosed '[': " + path);
            std::string inner = path.substr(i + 1, j - i - 1);
            // A quoted key needs the same quote at both ends. An unquoted bracket must hold only
            // digits, which become an array index.
            if (inner.size() >= 2 && (inner.front() == '\'' || inner.front() == '"') && inner.back() == inner.front())
                out += "/" + escape(inner.substr(1, inner.size() - 2));
            else if (!inner.empty() && std::all_of(inner.begin(), inner.end(), ::isdigit))
                out += "/" + inner;
            else
                fail(fn, "path has a bad index: " + path);
            i = j + 1;
        } else {
            fail(fn, "path must start with $ and use .key or [index]: " + path);
        }
    }
    return json::json_pointer(out);
}

DATA_TYPE extractType(const ConstantSP& v, const char* fn) {
    std::string t = requireText(v, fn, "type");
    // Type names are matched case-insensitively, so "LONG" and "long" both work.
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (t == "int") return DT_INT;
    if (t == "long") return DT_LONG;
    if (t == "double") return DT_DOUBLE;
    if (t == "string") return DT_STRING;
    if (t == "bool") return DT_BOOL;
    fail(fn, "type must be one of \"int\", \"long\", \"double\", \"string\", \"bool\"");
}

// Writes j into element i of out as the type, or null when it does not fit.
void store(const VectorSP& out, INDEX i, const json* j, bool& nulls) {
    DATA_TYPE t = out->getType();
    // A missing path and an explicit JSON null both end as null.
    bool ok = j != nullptr && !j->is_null();
    if (ok) {
        switch (t) {
            case DT_BOOL: ok = j->is_boolean(); if (ok) out->setBool(i, j->get<bool>()); break;
            case DT_INT:
                // Only integers strictly above INT_MIN and up to INT_MAX fit. Floats, such as 3.0,
                // and INT_MIN itself give null.
                ok = j->is_number_integer() && j->get<long long>() > INT_MIN && j->get<long long>() <= INT_MAX;
                if (ok) out->setInt(i, static_cast<int>(j->get<long long>()));
                break;
            case DT_LONG:
                // nlohmann counts unsigned numbers as integers, so those above LLONG_MAX are
                // excluded here.
                ok = j->is_number_integer() && !(j->is_number_unsigned() &&
                                                 j->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX));
                if (ok) out->setLong(i, j->get<long long>());
                break;
            // Any number is accepted for a double, integers included.
            case DT_DOUBLE: ok = j->is_number(); if (ok) out->setDouble(i, j->get<double>()); break;
            default:
                // String columns never yield null for a present value. A non-string value is
                // stored as its JSON text, so 5 becomes "5" and {"a":1} becomes {"a":1}.
                if (j->is_string()) out->setString(i, j->get<std::string>());
                else out->setString(i, j->dump());
        }
    }
    if (!ok) {
        out->setNull(i);
        nulls = true;
    }
}

// jsonExtract(json, path, type): the value at the path of each JSON text, as
// the type; null where the path is missing or holds another kind.
ConstantSP jsonExtractFn(Call& c) {
    // A string scalar gives a scalar result. A string vector gives one result per element.
    if (!isText(c[0])) c.fail("json must be a string or a string vector");
    // The path and type are checked once, before any text is read, so a bad path fails the whole
    // call.
    json::json_pointer ptr = pointerOf(requireText(c[1], c.name, "path"), c.name);
    DATA_TYPE t = extractType(c[2], c.name);
    INDEX n = c[0]->isScalar() ? 1 : c[0]->size();
    VectorSP out = Util::createVector(t, n);
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        std::string text = c[0]->isScalar() ? c[0]->getString() : c[0]->getString(i);
        // An overly deep text fails the whole call, while other bad text only gives null for its
        // element.
        requireJsonDepth(text);
        // Parsing without exceptions marks invalid text as discarded, so that element ends as
        // null.
        json doc = json::parse(text, nullptr, false);
        const json* at = nullptr;
        if (!doc.is_discarded() && doc.contains(ptr)) at = &doc.at(ptr);
        store(out, i, at, nulls);
    }
    out->setNullFlag(nulls);
    // A scalar input returns its single element as a scalar.
    if (c[0]->isScalar()) return out->get(0);
    return out;
}

// parseJsonTable(json, schema): a table of the schema's columns (name, type)
// from a JSON array of objects or from one object per line.
ConstantSP parseJsonTableFn(Call& c) {
    std::string text = requireText(c[0], c.name, "json");
    if (!c[1]->isTable()) c.fail("schema must be a table with the columns name and type");
    auto* s = static_cast<Table*>(c[1].get());
    // The schema is read only through its "name" and "type" columns. Any other columns are
    // ignored.
    ConstantSP names = s->getColumn("name"), types = s->getColumn("type");
    if (names.isNull() || types.isNull()) c.fail("schema must be a table with the columns name and type");
    std::vector<json> records;
    requireJsonDepth(text);
    json doc = json::parse(text, nullptr, false);
    // A top-level array supplies one record per element, and a single object supplies one record.
    if (!doc.is_discarded() && doc.is_array()) {
        for (json& r : doc) records.push_back(std::move(r));
    } else if (!doc.is_discarded() && doc.is_object()) {
        records.push_back(std::move(doc));
    } else {
        // If the text does not parse as one document, it is read as one JSON object per line.
        size_t p = 0, line = 0;
        // Using <= lets the text after the last newline be read as a final line.
        while (p <= text.size()) {
            size_t e = text.find('\n', p);
            if (e == std::string::npos) e = text.size();
            // Lines are counted before blank lines are skipped, so error numbers match the text's
            // own lines.
            ++line;
            std::string one = text.substr(p, e - p);
            // Lines holding only spaces, tabs or carriage returns are skipped.
            if (one.find_first_not_of(" \t\r") != std::string::npos) {
                json r = json::parse(one, nullptr, false);
                if (r.is_discarded() || !r.is_object())
                    c.fail("line " + std::to_string(line) + " is not a JSON object");
                records.push_back(std::move(r));
            }
            p = e + 1;
        }
    }
    // Array elements that are not objects fail the whole call.
    for (const json& r : records)
        if (!r.is_object()) c.fail("json must hold objects");
    INDEX n = static_cast<INDEX>(records.size());
    std::vector<std::string> colNames;
    std::vector<ConstantSP> cols;
    for (INDEX k = 0; k < names->size(); ++k) {
        std::string name = names->getString(k);
        // Type names go through the engine's own type lookup, and only the listed types are
        // accepted.
        DATA_TYPE t = Util::getDataType(types->getString(k));
        if (t != DT_BOOL && t != DT_INT && t != DT_LONG && t != DT_DOUBLE && t != DT_STRING && t != DT_SYMBOL)
            c.fail("The column type " + types->getString(k) + " cannot be read from JSON");
        // SYMBOL columns are filled as STRING vectors, through store's string branch.
        VectorSP col = Util::createVector(t == DT_SYMBOL ? DT_STRING : t, n);
        bool nulls = false;
        for (INDEX i = 0; i < n; ++i) {
            auto it = records[i].find(name);
            // A record that lacks the column's key gets null in that row.
            store(col, i, it == records[i].end() ? nullptr : &*it, nulls);
        }
        col->setNullFlag(nulls);
        colNames.push_back(name);
        cols.push_back(col);
    }
    ObjectPtr<Table> t = Util::createTable(colNames, cols);
    if (t.isNull()) c.fail("The columns do not form a table");
    return t;
}

}  // namespace

// Each entry binds a callable name to its handler, with its argument bounds and usage text.
const Family jsonFunctions{{
    fn<"toStdJson", &toStdJsonFn>(1, 1, Kind::Scalar, "toStdJson(obj)"),
    fn<"fromStdJson", &fromStdJsonFn>(1, 1, Kind::Scalar, "fromStdJson(jsonStr)"),
    fn<"fromJson", &fromJsonFn>(1, 1, Kind::Scalar, "fromJson(jsonStr)"),
    fn<"jsonExtract", &jsonExtractFn>(3, 3, Kind::Scalar, "jsonExtract(json, path, type)"),
    fn<"parseJsonTable", &parseJsonTableFn>(2, 2, Kind::Table, "parseJsonTable(json, schema)"),
}};

}  // namespace qrn::builtin
