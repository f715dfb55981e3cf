// Names, categories and symbols of the data types and forms. Everything here is
// constant data, usable during static initialisation of any other file.
#include "ScalarUtil.h"
#include "TypeTraits.h"


namespace qrn {
namespace Util {

namespace {

// One row per type code, giving its printed name, category, null-literal suffix and element width.
struct TypeInfo {
    const char* name;
    DATA_CATEGORY category;
    char symbol;  // suffix of the null literal "00" + symbol; ' ' when none
    int width;    // bytes of one element of a fixed-width type; 0 for the others
};

// Indexed by type code; a null name marks an unused code.
constexpr TypeInfo TYPE_INFO[] = {
    {"VOID", NOTHING, 'v', 0},          // 0
    {"BOOL", LOGICAL, 'b', 1},          // 1
    {"CHAR", INTEGRAL, 'c', 1},         // 2
    {"SHORT", INTEGRAL, 'h', 2},        // 3
    {"INT", INTEGRAL, 'i', 4},          // 4
    {"LONG", INTEGRAL, 'l', 8},         // 5
    {"DATE", TEMPORAL, 'd', 4},         // 6
    {"MONTH", TEMPORAL, 'M', 4},        // 7
    {"TIME", TEMPORAL, 't', 4},         // 8
    {"MINUTE", TEMPORAL, 'm', 4},       // 9
    {"SECOND", TEMPORAL, 's', 4},       // 10
    {"DATETIME", TEMPORAL, 'D', 4},     // 11
    {"TIMESTAMP", TEMPORAL, 'T', 8},    // 12
    {"NANOTIME", TEMPORAL, 'n', 8},     // 13
    {"NANOTIMESTAMP", TEMPORAL, 'N', 8}, // 14
    {"FLOAT", FLOATING, 'f', 4},        // 15
    {"DOUBLE", FLOATING, 'F', 8},       // 16
    {"SYMBOL", LITERAL, 'S', 0},        // 17
    {"STRING", LITERAL, 'W', 0},        // 18
    {"UUID", BINARY, 'U', 16},          // 19
    {"FUNCTIONDEF", SYSTEM, ' ', 0},    // 20
    {"HANDLE", SYSTEM, ' ', 0},         // 21
    {"CODE", SYSTEM, ' ', 0},           // 22
    {"DATASOURCE", SYSTEM, ' ', 0},     // 23
    {"RESOURCE", SYSTEM, ' ', 0},       // 24
    {"ANY", MIXED, ' ', 0},             // 25
    {"COMPRESS", SYSTEM, ' ', 0},       // 26
    {"DICTIONARY", SYSTEM, ' ', 0},     // 27
    {"DATEHOUR", TEMPORAL, 'H', 4},     // 28
    {"DATEMINUTE", TEMPORAL, ' ', 4},   // 29
    {"IPADDR", BINARY, 'I', 16},        // 30
    {"INT128", BINARY, 'X', 16},        // 31
    {"BLOB", LITERAL, 'B', 0},          // 32
    {nullptr, NOTHING, ' ', 0},         // 33
    {"COMPLEX", COMPLEX, ' ', 16},      // 34
    {"POINT", BINARY, ' ', 16},         // 35
    {"DURATION", SYSTEM, ' ', 4},       // 36
    {"DECIMAL32", DENARY, 'P', 4},      // 37
    {"DECIMAL64", DENARY, 'P', 8},      // 38
    {"DECIMAL128", DENARY, 'P', 16},    // 39
    {"OBJECT", SYSTEM, ' ', 0},         // 40
};
// 41 rows, covering codes 0 through 40.
constexpr int TYPE_COUNT = sizeof(TYPE_INFO) / sizeof(TYPE_INFO[0]);

// Indexed by form code, from SCALAR = 0 onward.
constexpr const char* FORM_NAMES[] = {"SCALAR", "VECTOR", "PAIR",  "MATRIX", "SET",
                                      "DICTIONARY", "TABLE", "CHART", "CHUNK", "SYSOBJ"};

// Indexed by category code, from NOTHING = 0 onward.
constexpr const char* CATEGORY_NAMES[] = {"NOTHING", "LOGICAL", "INTEGRAL", "FLOATING",
                                          "TEMPORAL", "LITERAL", "SYSTEM", "MIXED",
                                          "BINARY", "COMPLEX", "ARRAY", "DENARY"};

const TypeInfo* infoOf(int type) {
    // Answers null for negative codes, codes past the table, and the unused code 33.
    if (type < 0 || type >= TYPE_COUNT || !TYPE_INFO[type].name) return nullptr;
    return &TYPE_INFO[type];
}

// ASCII only, so the answers never depend on the process locale.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Changes only ASCII lower-case letters, matching the locale-free rule above.
char toUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when a[0..len) equals the upper-case name b ignoring case.
bool equalsIgnoreCase(const char* a, const char* b, size_t len) {
    // b runs out first when the name is shorter than the text. The final check rejects a longer
    // name: "int" against "INT128" fails because b[3] is '1', not the terminator.
    for (size_t i = 0; i < len; ++i)
        if (b[i] == 0 || toUpper(a[i]) != b[i]) return false;
    return b[len] == 0;
}

}  // namespace

std::string getDataTypeString(int type) {
    // Array codes are ARRAY_TYPE_BASE plus an element code, so ARRAY_TYPE_BASE + 4 prints as
    // "INT[]". A code in that range with no element row falls through to the plain lookup.
    if (type >= ARRAY_TYPE_BASE && type < ARRAY_TYPE_BASE + TYPE_COUNT) {
        const TypeInfo* info = infoOf(type - ARRAY_TYPE_BASE);
        if (info) return std::string(info->name) + "[]";
    }
    const TypeInfo* info = infoOf(type);
    return info ? info->name : "UNKNOWN";
}

// Matching ignores case and allows one trailing "[]", which adds ARRAY_TYPE_BASE. An unknown name
// answers DT_VOID, the same value as "void". A bare "[]" is not stripped, because the length must
// exceed 2.
DATA_TYPE getDataType(const std::string& name) {
    std::string_view text = name;
    int arrayDepth = 0;
    if (text.size() > 2 && text.substr(text.size() - 2) == "[]") {
        text.remove_suffix(2);
        arrayDepth = 1;
    }
    // Linear scan that skips the unused rows. The first name that matches in full wins.
    for (int type = 0; type < TYPE_COUNT; ++type) {
        const char* candidate = TYPE_INFO[type].name;
        if (candidate && equalsIgnoreCase(text.data(), candidate, text.size()))
            return static_cast<DATA_TYPE>(type + arrayDepth * ARRAY_TYPE_BASE);
    }
    return DT_VOID;
}

std::string getDataFormString(int form) {
    // Out-of-range form codes print as "UNKNOWN" rather than reading past the table.
    if (form < 0 || form >= static_cast<int>(sizeof(FORM_NAMES) / sizeof(FORM_NAMES[0])))
        return "UNKNOWN";
    return FORM_NAMES[form];
}

DATA_CATEGORY getCategory(int type) {
    // An array code counts as ARRAY only when its element code has a row, and as NOTHING
    // otherwise.
    if (type >= ARRAY_TYPE_BASE) return infoOf(type - ARRAY_TYPE_BASE) ? ARRAY : NOTHING;
    const TypeInfo* info = infoOf(type);
    return info ? info->category : NOTHING;
}

int getTypeWidth(int type) {
    // Array codes are not translated here, so their width is 0, the same as variable-width types.
    const TypeInfo* info = infoOf(type);
    return info ? info->width : 0;
}

std::string getCategoryString(int category) {
    // Out-of-range category codes print as "UNKNOWN".
    if (category < 0 ||
        category >= static_cast<int>(sizeof(CATEGORY_NAMES) / sizeof(CATEGORY_NAMES[0])))
        return "UNKNOWN";
    return CATEGORY_NAMES[category];
}

char getDataTypeSymbol(int type) {
    const TypeInfo* info = infoOf(type);
    // A blank means the type has no null-literal suffix or the code is unknown.
    return info ? info->symbol : ' ';
}

bool isVariableCandidate(const std::string& name) {
    // A letter, then letters, digits and underscores.
    if (name.empty() || !isLetter(name[0])) return false;
    for (char c : name)
        if (!isLetter(c) && !isDigit(c) && c != '_') return false;
    return true;
}

// Wraps the text in double quotes and backslash-escapes quotes, backslashes, newline, carriage
// return, tab and zero bytes. a"b becomes "a\"b". The reserve covers only the unescaped size.
std::string literalConstant(const std::string& text) {
    std::string s;
    s.reserve(text.size() + 2);
    s += '"';
    for (char c : text) {
        switch (c) {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            case '\0': s += "\\0"; break;
            default: s += c;
        }
    }
    s += '"';
    return s;
}

}  // namespace Util

DATA_CATEGORY categoryOf(DATA_TYPE t) noexcept {
    DATA_CATEGORY c = Util::getCategory(t);
    // A code with no category other than VOID is reported as ARRAY when it lies at or above
    // ARRAY_TYPE_BASE, and as SYSTEM otherwise. This covers the unused code 33 and array codes
    // whose element code is unknown.
    if (c == NOTHING && t != DT_VOID) return t >= ARRAY_TYPE_BASE ? ARRAY : SYSTEM;
    return c;
}

}  // namespace qrn
