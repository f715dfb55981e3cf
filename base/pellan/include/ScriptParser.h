// Parser of the script language: source text to a ScriptAst.
//
// Grammar (lowest precedence first; every binary level is left-associative
// except pow):
//   statement  := block | if | for | do-while | while | break | continue
//               | return [expr] | def name(params) block | try block catch [(name)] block
//               | share expr as name | print args | targets = exprs
//               | target (= | += | -= | *= | /=) expr | expr
//   expr       := pair
//   pair       := or [':' or]
//   or         := and {('or' | '||') and}
//   and        := not {('and' | '&&') not}
//   not        := 'not' not | cmp
//   cmp        := bitor {(< <= > >= == != = in | not in | like | not like
//                        | between a:b | between a and b) bitor}
//   bitor      := bitxor {'|' bitxor}      bitxor := bitand {'^' bitand}
//   bitand     := infix {'&' infix}
//   infix      := add {name add}           (x ge y, a join b: a call of name)
//   add        := mul {('+' | '-') mul}
//   mul        := unary {('*' | '/' | '\' | '%') unary}
//   unary      := '-' unary | '!' unary | pow
//   pow        := postfix ['pow' unary]
//   postfix    := primary {'(' args ')' | '{' partial args '}' | '[' index ']' | '.' name}
//               | TYPE '[]'                (INT[], DOUBLE[]: array type names)
//   args       := arg, ...    arg := expr ['as' name] | operator
//                              (table(x as a): a column name; reduce(+, v): the
//                              operator + - * / \ % < <= > >= == != & | ^ and or
//                              standing alone is its function)
//   primary    := run | `a`b | name | name -> expr | (x, y) -> expr
//               | '(' expr ')' | '(' expr, ... ')' | '[' exprs ']' | '{' key: value, ... '}'
//               | '<' expr '>' | def (params) block | select ... | exec ... | update ... | delete ...
//   query      := (select | exec) [top n] columns from expr [where conds]
//                 [group by exprs | context by exprs] [csort exprs] [having expr]
//                 [order by expr [asc | desc], ...] [limit n]
//               | update expr set name = expr, ... [from expr] [where conds] [context by exprs]
//               | delete from expr [where conds]
//   columns    := '*' | expr [as name], ...
//   run        := item {item}   item := literal | -number
//
// Negative numbers in blank-separated vectors: a '-' written right before a
// number (no blank between) and after a blank is that number's sign when it
// continues a run of literals, so `1 -2 3` is [1, -2, 3] and `-1 2 3` is
// [-1, 2, 3]. A run needs three items or more: two numbers alone (`x = 1.5
// -2.5`) read as the subtraction they always were. `1 - 2`, `1-2` and `a -2`
// subtract; `- 1 2 3` negates the whole vector.
//
// Statements end at ';', at a line break, or before '}'. At statement level an
// expression goes on past a line break only when the next line starts with a
// binary operator that cannot begin a statement (and, or, *, ==, ...); inside
// brackets line breaks are free. '=' is assignment at the start of a statement
// and equality inside expressions; '<' at the start of an operand opens
// meta-code, closed by the next '>' outside brackets.
#pragma once

#include <string_view>

#include "ScriptAst.h"
#include "ScriptLexer.h"

namespace qrn::script {

// Parses a whole script; throws ScriptSyntaxError.
ScriptAst parseScript(std::string_view source);

// Parses one expression (the whole text must be that expression); the root
// block holds one ExprStmt.
ScriptAst parseExpression(std::string_view source);
// One expression as it stands inside a query: `*` is the rows in view (count(*)).
ScriptAst parseQueryExpression(std::string_view source);

}  // namespace qrn::script
