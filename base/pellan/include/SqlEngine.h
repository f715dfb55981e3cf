// Queries (select / exec / update / delete) and meta-code operators.
//
// Queries run over whole columns: a where clause becomes a row selection, a
// group or context clause becomes lists of row positions per group, and every
// expression is evaluated once over the columns it needs (or once per group),
// never row by row.
//
// Meta-code values (CODE, MetaCode.h) hold a code object whose script is the
// expression. A query built by "sql" keeps its parts (select list, table,
// conditions, groups, ordering) in a code object of its own, so that "eval"
// runs it without printing and re-parsing the table it was given.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"
#include "Scalar.h"
#include "SmartPointer.h"

namespace qrn {

class Heap;

// case when conditions[0] then values[0] ... else otherwise end, as a code
// object: each part is a code object or a meta-code value. Conditions and
// values pair up to the shorter list. Its script is nested iif calls.
class CaseWhen : public String {
public:
    CaseWhen(std::vector<ConstantSP> conditions, std::vector<ConstantSP> values, ConstantSP otherwise);
    ~CaseWhen() override;

    const std::vector<ConstantSP>& getConditions() const { return conditions_; }
    const std::vector<ConstantSP>& getValues() const { return values_; }
    const ConstantSP& getDefault() const { return otherwise_; }

    using String::getScript;
    std::string getScript() const override;
    ConstantSP getInstance() const override { return new CaseWhen(*this); }
    ConstantSP getValue() const override { return new CaseWhen(*this); }

private:
    std::vector<ConstantSP> conditions_;
    std::vector<ConstantSP> values_;
    ConstantSP otherwise_;
};

namespace sql {

// The script text of a meta-code value or code object (a constant gives its
// literal).
std::string codeText(const ConstantSP& code);
// A meta-code value over script text that is one expression; throws
// ScriptSyntaxError otherwise.
ConstantSP parseExpression(const std::string& text);
// Runs meta-code (an expression or a "sql" query) in the heap's session.
ConstantSP evaluate(Heap* heap, const ConstantSP& code);

}  // namespace sql
}  // namespace qrn
