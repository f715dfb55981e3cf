// The engine's built-in operators, called directly by the binding, the plugins and the script
// interpreter. Every operator returns a new value and leaves its operands unchanged, except
// fillInPlace, which writes into its first argument.
//
// Semantics shared by the element-wise operators:
// - Shapes: scalar op scalar gives a scalar; a scalar broadcasts over a vector, pair, matrix or
//   table; two vectors must have the same length (else RuntimeException); a matrix keeps its
//   shape and labels; a table applies the operator to each column and keeps the names; an ANY
//   vector applies it to each element; an array vector applies it to its values (with a scalar,
//   or with an array vector of the same row lengths).
// - Promotion: BOOL < CHAR < SHORT < INT < LONG < FLOAT < DOUBLE. Arithmetic on integers
//   computes in at least INT. Temporal +/- integer stays temporal; temporal - temporal (same
//   type) gives INT or LONG units. Decimals: + - mod use the larger scale, * adds the scales,
//   a decimal with a FLOAT/DOUBLE computes in DOUBLE. STRING + STRING concatenates.
// - Nulls: a null operand gives a null result; a zero divisor gives null. Comparisons order a
//   null below every other value (null == null is true) and never return null. Temporals of
//   different units compare at the finer unit (a DATE is its midnight, a MONTH its first day).
// - Refused operand types raise IncompatibleTypeException (for example STRING * INT,
//   DATE + DATE, a bitwise operator on DOUBLE).
#pragma once

#include <vector>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

class Heap;

class OperatorImp {
public:
    // Unary operators take (heap, value, VOID).
    static ConstantSP neg(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP abs(Heap* heap, const ConstantSP& a, const ConstantSP& b);

    static ConstantSP add(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP sub(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP multiply(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    // True division: always DOUBLE.
    static ConstantSP ratio(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    // Floor division on integers (-7 / 2 = -4); with a FLOAT/DOUBLE or a decimal operand the
    // plain quotient.
    static ConstantSP divide(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    // The remainder takes the sign of the divisor (-7 mod 2 = 1, 7 mod -2 = -1).
    static ConstantSP mod(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    // Always DOUBLE; a result that is not a finite number is null.
    static ConstantSP power(Heap* heap, const ConstantSP& a, const ConstantSP& b);

    static ConstantSP lt(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP le(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP equal(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP ne(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP gt(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP ge(Heap* heap, const ConstantSP& a, const ConstantSP& b);

    // Integral and BOOL operands only.
    static ConstantSP bitAnd(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP bitOr(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP bitXor(Heap* heap, const ConstantSP& a, const ConstantSP& b);

    // BOOL results; any non-zero number is true; null in gives null out.
    static ConstantSP logicalAnd(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP logicalOr(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    static ConstantSP logicalNot(Heap* heap, const ConstantSP& a, const ConstantSP& b);

    // Subscript. idx may be:
    // - an integral scalar: a position (negative or past the end gives a null of the element
    //   type); on a matrix a column, on a table a row (as a dictionary);
    // - a pair start:stop: the elements (rows of a table, columns of a matrix) in [start, stop);
    //   a null end is open, a negative end counts from the end, both are clamped to the size;
    // - an INT/LONG vector of positions (out of range gives null);
    // - a BOOL vector of the value's length: the elements where it is true;
    // - an ANY vector (row index, column index) for a matrix or table, each part any of the
    //   above or VOID for all;
    // - a key (or vector of keys) of a dictionary;
    // - anything, on a scalar: the scalar repeated at every position;
    // - a STRING (or STRING vector) naming table columns.
    static ConstantSP at(Heap* heap, const ConstantSP& v, const ConstantSP& idx);
    // at(v, idx) without a heap; at(mask, VOID) gives the positions where the mask is true.
    static ConstantSP at(const ConstantSP& v, const ConstantSP& idx);
    // args = [value, index, newValue]: writes through a position, pair, index vector, mask
    // (already turned into positions by at(mask, VOID)), ANY tuple, dictionary key or table
    // column name (a name the table lacks adds the column). The new value is cast to the element
    // type; a vector of new values must match the number of positions. Returns the value.
    static ConstantSP fillInPlace(Heap* heap, std::vector<ConstantSP>& args);
    // Whether item (a scalar or each element of a vector) is in container (vector, set,
    // dictionary keys): a BOOL scalar or vector.
    static ConstantSP in(Heap* heap, const ConstantSP& item, const ConstantSP& container);

    static ConstantSP copy(const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP deepCopy(Heap* heap, const ConstantSP& v, const ConstantSP& unused);

    // code: an INT scalar holding a type code, or 0x80000000 | scale << 16 | code for a decimal.
    static ConstantSP cast(const ConstantSP& v, const ConstantSP& code);
    static ConstantSP cast(Heap* heap, const ConstantSP& v, const ConstantSP& code);

    static ConstantSP pair(const ConstantSP& first, const ConstantSP& second);
    static ConstantSP pair(Heap* heap, const ConstantSP& first, const ConstantSP& second);
    // args = [value]: a vector becomes one column; an ANY vector of equal-length vectors or a
    // table becomes one column per element.
    static ConstantSP matrix(Heap* heap, std::vector<ConstantSP>& args);
    // index: INT vector of cumulative end offsets into values.
    static ConstantSP arrayVector(const ConstantSP& index, const ConstantSP& values);
    static ConstantSP arrayVector(Heap* heap, const ConstantSP& index, const ConstantSP& values);

    // Casts by target; the second argument is VOID, except asDecimal128's INT scale.
    static ConstantSP asInt(const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP asLong(const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP date(const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP timestamp(const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP asDouble(const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP asSymbol(const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP asString(const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP asDecimal128(const ConstantSP& v, const ConstantSP& scale);

    // Null-skipping aggregates over a vector (or a scalar): (heap, value, VOID).
    // sum: LONG for integers, DOUBLE for floating, the decimal type for decimals; null when no
    // value is present. avg: DOUBLE. min/max: the element type. count: LONG non-null count.
    static ConstantSP sum(Heap* heap, const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP avg(Heap* heap, const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP min(Heap* heap, const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP max(Heap* heap, const ConstantSP& v, const ConstantSP& unused);
    static ConstantSP count(Heap* heap, const ConstantSP& v, const ConstantSP& unused);

    // Meta-code (SqlEngine.h), args as the built-ins of the same names take them:
    // parseExpression [text]; evaluate [code]; makeCall [function, args...];
    // expression [fn, x] or [x, fn, y]; binaryExpr [x, y, fn] (x on the left);
    // sqlCol [name] or [name, fn, alias, qualifier]; sqlColAlias [code, alias];
    // sql [select, from, where, groupBy, groupFlag, csort, ascSort, having,
    // orderBy, ascOrder, limit, hint, exec] (from the third on optional).
    static ConstantSP parseExpression(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP evaluate(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP makeCall(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP expression(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP binaryExpr(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP sqlCol(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP sqlColAlias(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP sql(Heap* heap, std::vector<ConstantSP>& args);

    // Statistics of the registered stream engines: a dictionary from engine-type text to a
    // table with a "name" column and one column per statistic of that kind. args is empty.
    static ConstantSP getStreamEngineStat(Heap* heap, std::vector<ConstantSP>& args);
    // Engine information and settings, as the built-ins "version" and "setDynamicConfig".
    // version: the text "major.minor.patch build"; both operands are ignored and may be empty.
    static ConstantSP version(Heap* heap, const ConstantSP& unused1, const ConstantSP& unused2);
    // args = [key STRING, value scalar]; answers the nothing value.
    static ConstantSP setDynamicConfig(Heap* heap, std::vector<ConstantSP>& args);

    // Remote nodes, as the built-ins "xdb" and "remoteRun".
    // xdb: args = [host STRING, port INT, user STRING, password STRING]; logs in to the node and
    // answers its handle (a RESOURCE scalar; the connection closes with the last copy).
    static ConstantSP xdb(Heap* heap, std::vector<ConstantSP>& args);
    // remoteRun: args = [handle, script STRING] runs the script in the handle's session on the
    // node; args = [handle, function (FUNCTIONDEF or name), arguments...] calls the function there.
    // Answers the node's result; the node's errors arrive as RuntimeException with its text.
    static ConstantSP remoteRun(Heap* heap, std::vector<ConstantSP>& args);

    // Stream tables, as the built-ins of the same names (StreamTable.h).
    // streamTable: args = [INT pair capacity:size, STRING names, INT type codes (decimals packed
    // as code | scale << 16 | 0x80000000)] or [table, whose rows it copies].
    static ConstantSP streamTable(Heap* heap, std::vector<ConstantSP>& args);
    // args = [table, STRING column].
    static ConstantSP setStreamTableTimestamp(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP setStreamTableFilterColumn(Heap* heap, std::vector<ConstantSP>& args);
    // args = [table]: a dictionary of the table's settings and row counts.
    static ConstantSP getStreamTableProperty(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP getPersistenceMeta(Heap* heap, std::vector<ConstantSP>& args);
    // args = [table, asynWrite, compress, cacheSize, retentionMinutes, mode (0 async, 1 sync),
    // purge time column, purge interval, retention time, preCache].
    static ConstantSP enableTablePersistence(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP disableTablePersistence(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP clearTablePersistence(Heap* heap, std::vector<ConstantSP>& args);
    // args = [table, LONG size] or [table, VOID, STRING time column, DURATION interval, DURATION retention].
    static ConstantSP enableTableCachePurge(Heap* heap, std::vector<ConstantSP>& args);

    // Subscriptions. subscribeTable: args = [server, table name, action, offset, handler,
    // msgAsTable, batchSize, throttle (seconds), hash, reconnect, filter, persistOffset,
    // timeTrigger, handlerNeedMsgId, unused, userId, password, udp]; answers the topic text
    // "<node>/<table>/<action>".
    static ConstantSP subscribeTable(Heap* heap, std::vector<ConstantSP>& args);
    // args = [server, table name, action, removeOffset].
    static ConstantSP unsubscribeTable(Heap* heap, std::vector<ConstantSP>& args);
    // args = [topic]: the last offset handled, or -1.
    static ConstantSP getTopicProcessedOffset(Heap* heap, std::vector<ConstantSP>& args);
    static ConstantSP removeTopicOffset(Heap* heap, std::vector<ConstantSP>& args);
    // No args: a dictionary whose "subWorkers" table has one row per subscription.
    static ConstantSP getStreamingStat(Heap* heap, std::vector<ConstantSP>& args);
};

}  // namespace qrn
