// Code objects the meta-code builders make: an expression's text, a column
// with an alias, and a whole query.
#pragma once

#include <string>
#include <vector>

#include "Scalar.h"

namespace qrn::sql {

// One expression of script; its script is the text itself.
class ExpressionCode : public String {
public:
    explicit ExpressionCode(const std::string& text) : String(text) {}
    using String::getScript;
    std::string getScript() const override { return getString(); }
    ConstantSP getInstance() const override { return new ExpressionCode(*this); }
    ConstantSP getValue() const override { return new ExpressionCode(*this); }
};

// A select column with its output name: "expr as alias".
class ColumnAliasCode : public String {
public:
    ColumnAliasCode(std::string expr, std::string alias)
        : String(expr + " as " + alias), expr_(std::move(expr)), alias_(std::move(alias)) {}
    const std::string& expr() const { return expr_; }
    const std::string& alias() const { return alias_; }
    using String::getScript;
    std::string getScript() const override { return getString(); }
    ConstantSP getInstance() const override { return new ColumnAliasCode(*this); }
    ConstantSP getValue() const override { return new ColumnAliasCode(*this); }

private:
    std::string expr_, alias_;
};

// A call of a function value with arguments (constants or meta-code); it
// runs the function it holds, so that functions without a name can be called.
class CallCode : public String {
public:
    CallCode(ConstantSP fn, std::vector<ConstantSP> args, const std::string& text)
        : String(text), fn_(std::move(fn)), args_(std::move(args)) {}
    const ConstantSP& function() const { return fn_; }
    const std::vector<ConstantSP>& arguments() const { return args_; }
    // Why its text is no code (an argument no script can write, such as a data source); empty when it is.
    // eval calls the function value all the same; whatever compiles the text is refused with this.
    const std::string& unwritable() const { return unwritable_; }
    void setUnwritable(std::string why) { unwritable_ = std::move(why); }
    using String::getScript;
    std::string getScript() const override { return getString(); }
    ConstantSP getInstance() const override { return new CallCode(*this); }
    ConstantSP getValue() const override { return new CallCode(*this); }

private:
    ConstantSP fn_;
    std::vector<ConstantSP> args_;
    std::string unwritable_;
};

// A query built by "sql" (or an update by "sqlUpdate", a delete by
// "sqlDelete"); each part is meta-code (or a constant), the table is a table
// value or meta-code that gives one. An update's select items are column
// aliases: the column to set and its new value.
class SqlCode : public String {
public:
    enum class Statement { Query, Update, Delete };
    Statement statement = Statement::Query;
    std::vector<ConstantSP> select;
    ConstantSP from;
    std::vector<ConstantSP> where;
    std::vector<ConstantSP> groupBy;
    bool contextBy = false;
    std::vector<ConstantSP> csort;
    std::vector<bool> csortAsc;
    std::vector<ConstantSP> having;
    std::vector<ConstantSP> orderBy;
    std::vector<bool> orderAsc;
    ConstantSP limit;   // null when absent
    bool exec = false;

    SqlCode() = default;
    // Makes the text once the parts are set.
    void finish();
    using String::getScript;
    std::string getScript() const override { return getString(); }
    ConstantSP getInstance() const override { return new SqlCode(*this); }
    ConstantSP getValue() const override { return new SqlCode(*this); }
};

// The code object inside a meta-code value, or the value itself.
ConstantSP codeObject(const ConstantSP& v);

}  // namespace qrn::sql
