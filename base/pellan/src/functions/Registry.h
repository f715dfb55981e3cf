// The function library as data. Each family file lists its functions in one
// table of FunctionInfo rows and registers it with a static Family object, so
// a new function is one row in its family's file and nothing else is edited:
//
//   const Family moving{{
//       fn<"mavg", &mavg>(2, 3, Kind::Series, "mavg(X, window, [minPeriods])",
//                          "Moving average of X over the last window rows."),
//       {"prev", &prevFn, 1, 1, Kind::Series, "prev(X)"},
//   }};
//
// A row made with fn<...> gives the body a Call, which carries the name the
// function is registered under: errors take the name from there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "Constant.h"
#include "SystemFunction.h"
#include "SystemUtil.h"

namespace qrn::builtin {

using Args = std::vector<ConstantSP>;

// What a function gives back for what it receives.
enum class Kind {
    Scalar,     // elementwise, or one value from scalars
    Aggregate,  // one value from a vector; usable in group by
    Series,     // one value per input position (cumulative, moving, shifted)
    Table,      // builds or changes tables, dictionaries and other containers
    System,     // sessions, streaming, configuration
};

// A function body's view of its call.
struct Call {
    Heap* heap;
    Args& args;
    const char* name;  // the registered name

    ConstantSP& operator[](size_t i) const { return args[i]; }
    size_t size() const { return args.size(); }
    // IllegalArgumentException(name, "name: message").
    [[noreturn]] void fail(const std::string& message) const;
};

using Body = ConstantSP (*)(Call&);

// The rows of a table split into groups laid end to end: group g is
// rows[offsets[g] .. offsets[g + 1]), each a list of positions into the
// columns, in the order the group is evaluated.
struct GroupRows {
    const std::vector<INDEX>& rows;
    const std::vector<INDEX>& offsets;
    // Optional, when each group holds its rows in ascending order: the group
    // of every source row, source row i being sources[i] (i itself without
    // sources). A column is then laid out by one pass in row order.
    const std::vector<INDEX>* groupOf = nullptr;
    const std::vector<INDEX>* sources = nullptr;
    INDEX groups() const { return static_cast<INDEX>(offsets.size()) - 1; }
};

// A Series function over every group in one call: the arguments hold whole
// columns (and scalars), the result holds element k for row rows[k] and is
// what calling the function once per group and joining the results gives.
// A null result means the form does not apply to these arguments.
using GroupedBody = ConstantSP (*)(Call&, const GroupRows&);

// A string literal usable as a template argument.
template <size_t N>
struct Name {
    char text[N];
    constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// A nesting refusal from a walk that did not know which function it served, named.
[[noreturn]] void nameNestingRefusal(const char* fn, const Util::ValueNestingException& e);

template <Name N, Body F>
ConstantSP callBody(Heap* heap, Args& args) {
    Call call{heap, args, N.text};
    try {
        return F(call);
    } catch (const Util::ValueNestingException& e) {
        nameNestingRefusal(N.text, e);
    }
}

struct FunctionInfo {
    const char* name;
    SysFunc entry;
    int minArgs;
    int maxArgs;
    Kind kind;
    const char* signature = nullptr;  // one line, e.g. "mavg(X, window, [minPeriods])"
    GroupedBody grouped = nullptr;    // its form over many groups at once, if any
    const char* description = nullptr;  // one line on what it answers; Python's help() shows it

    constexpr FunctionInfo overGroups(GroupedBody g) const {
        FunctionInfo f = *this;
        f.grouped = g;
        return f;
    }
};

// A row whose body receives a Call naming the function.
template <Name N, Body F>
constexpr FunctionInfo fn(int minArgs, int maxArgs, Kind kind, const char* signature = nullptr,
                          const char* description = nullptr) {
    return {N.text, &callBody<N, F>, minArgs, maxArgs, kind, signature, nullptr, description};
}

// Registers a family's rows when the engine library loads (Aggregate rows as
// aggregations), and keeps them for listing.
class Family {
public:
    Family(std::initializer_list<FunctionInfo> rows);
};

// Every row registered by a family, in registration order.
const std::vector<FunctionInfo>& registeredFunctions();

// The row of the function registered under the name; its grouped form null
// when it has none or when the name now reaches another entry.
FunctionInfo groupedRow(const std::string& name);

}  // namespace qrn::builtin
