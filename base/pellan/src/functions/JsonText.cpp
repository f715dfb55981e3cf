// toJson: any value as JSON text; vectors as arrays, dictionaries and
// tables as objects, nulls as null.
#include <cstdio>

#include "FunctionSupport.h"
#include "JsonDepth.h"
#include "Scalar.h"
#include "Table.h"

namespace qrn::builtin {

namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string jsonScalar(const ConstantSP& v) {
    // Nulls are checked before booleans, so a null BOOL gives null rather than false.
    if (v->isNull()) return "null";
    DATA_CATEGORY c = v->getCategory();
    if (v->getType() == DT_BOOL) return v->getBool() ? "true" : "false";
    // Integral, floating and decimal values are written bare as their own text; temporal and every
    // other category are quoted.
    if (c == INTEGRAL || c == FLOATING || c == DENARY) return v->getString();
    return jsonString(v->getString());
}

std::string toJsonText(const ConstantSP& v, int depth) {
    // Each nested element passes depth + 1 here.
    enterJsonLevel(depth);
    if (v->isScalar()) return jsonScalar(v);
    if (v->isVector() || v->isPair()) {
        std::string out = "[";
        for (INDEX i = 0; i < v->size(); ++i) out += (i ? "," : "") + toJsonText(v->get(i), depth + 1);
        return out + "]";
    }
    if (v->isDictionary()) {
        // Keys are always written as JSON strings, even when they are numbers.
        ConstantSP k = v->keys(), vals = v->values();
        std::string out = "{";
        for (INDEX i = 0; i < k->size(); ++i)
            out += (i ? "," : "") + jsonString(k->getString(i)) + ":" + toJsonText(vals->get(i), depth + 1);
        return out + "}";
    }
    if (v->isTable()) {
        auto* t = static_cast<Table*>(v.get());
        std::string out = "{";
        // A table becomes an object keyed by column name, each column an array, so the data is
        // laid out by column, not by row.
        for (int c = 0; c < t->columns(); ++c)
            out += (c ? "," : "") + jsonString(t->getColumnName(c)) + ":" + toJsonText(t->getColumn(c), depth + 1);
        return out + "}";
    }
    // Any other form falls back to its quoted text.
    return jsonString(v->getString());
}

// The top-level value starts at depth 1.
ConstantSP toJsonFn(Call& c) { return new String(toJsonText(c[0], 1)); }

}  // namespace

const Family jsonTextFunctions{{
    fn<"toJson", &toJsonFn>(1, 1, Kind::Scalar, "toJson(X)"),
}};

}  // namespace qrn::builtin
