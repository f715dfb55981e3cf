// Queries in scripts (select / exec / update / delete), compiled into
// executable nodes of the script evaluator.
//
// Names inside a query resolve to the columns of the queried table first and
// to variables otherwise. In a comparison of a query's conditions, a name on
// the right that is a parameter or local of the running function is that
// variable even when the table has a column of that name, so
// `where schema = schema` filters by the argument.
#pragma once

#include "../script/ScriptNodes.h"

namespace qrn::script {

// What the script compiler offers the query compiler.
class SqlCompileContext {
public:
    virtual ~SqlCompileContext() = default;
    // A sub-expression evaluated over the query's rows.
    virtual ExprPtr inQuery(const Node* n) = 0;
    // An expression evaluated once, outside the rows (the table, top, limit).
    virtual ExprPtr outside(const Node* n) = 0;
    // Whether a call of this name reaches the built-in of that name (no
    // user function or local shadows it).
    virtual bool callsBuiltin(const std::string& name) = 0;
    // Whether the name is a parameter or local of the function being compiled.
    virtual bool isLocal(const std::string& name) { return false; }
};

ExprPtr compileQuery(const SqlExpr* q, SqlCompileContext& c);
// A name inside a query: the column of the table being queried when it has
// one, else the fallback (the variable or function of that name).
ExprPtr columnReference(const std::string& name, ExprPtr fallback);
// `*` as an argument inside a query (count(*)): one non-null value per row in view.
ExprPtr rowsInView();

}  // namespace qrn::script
