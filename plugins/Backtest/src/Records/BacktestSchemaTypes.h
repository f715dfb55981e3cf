// Short names of column types for the files that define the column lists.
// Those files (Records/BacktestSchema*.cpp) compile outside unity batches, so the names
// they open stay theirs.
#pragma once

#include <string>
#include <vector>

#include "Types.h"

namespace qrn::BacktestPlugin::SchemaTypes {

constexpr DATA_TYPE B = DT_BOOL;
constexpr DATA_TYPE I = DT_INT;
constexpr DATA_TYPE L = DT_LONG;
constexpr DATA_TYPE DT = DT_DATE;
constexpr DATA_TYPE TS = DT_TIMESTAMP;
constexpr DATA_TYPE NTS = DT_NANOTIMESTAMP;
constexpr DATA_TYPE D = DT_DOUBLE;
constexpr DATA_TYPE SY = DT_SYMBOL;
constexpr DATA_TYPE S = DT_STRING;
constexpr DATA_TYPE DEC = DT_DECIMAL128;
constexpr DATA_TYPE IA = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_INT);
constexpr DATA_TYPE LA = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG);
constexpr DATA_TYPE DA = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE);
constexpr DATA_TYPE SA = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_STRING);

template <class T>
std::vector<T> concat(std::vector<T> head, std::initializer_list<T> tail) {
    head.insert(head.end(), tail);
    return head;
}
inline std::vector<std::string> concat(std::vector<std::string> head, std::initializer_list<const char*> tail) {
    for (const char* t : tail) head.emplace_back(t);
    return head;
}

}  // namespace qrn::BacktestPlugin::SchemaTypes
