// Queries (select / exec / update / delete) and meta-code operators.
//
// Queries run over whole columns: a where clause becomes a row mask, a group
// or context clause becomes lists of row positions per group, and every
// expression is evaluated once over the columns it needs (or once per group),
// never row by row.
//
// Meta-code values (CODE) are script text ("< expr >"); a query built by
// "sql" keeps its parts (select list, table, conditions, groups, ordering) as
// a code object of its own, so that "eval" runs it without printing and
// re-parsing the table it was given.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

class Heap;

namespace sql {

// Registers the built-ins of this module once per process ("parseExpr",
// "eval", "makeCall", "expression", "binaryExpr", "sqlCol", "sqlColAlias",
// "sql"); later calls do nothing.
void registerSqlFunctions();

// Text to meta-code: the text must be one expression; throws ScriptSyntaxError.
ConstantSP parseExpression(Heap* heap, const std::string& text);
// Runs meta-code (or a "sql" query object) in the heap's session.
ConstantSP evaluate(Heap* heap, const ConstantSP& code);

}  // namespace sql
}  // namespace qrn
