// Meta-code: a piece of script that has not run yet (data type CODE).
#pragma once

#include <string>
#include <vector>

#include "Heap.h"
#include "Scalar.h"

namespace qrn {

// A STRING scalar turned CODE (category SYSTEM) whose text is
// "< " + script + " >". It keeps the object the script stands for (a parsed
// expression, a constant, a call ...), or none when it was made from text.
// It keeps the login that made it too: evaluated anywhere, it runs as that login
// (see makerOfCode); code the system makes for itself has none and runs as the caller.
class MetaCode : public String {
public:
    // The script is the code object's script form.
    explicit MetaCode(const ConstantSP& code, std::string maker = std::string());
    // From script text, e.g. the literal <a + b>.
    explicit MetaCode(const std::string& script, std::string maker = std::string());
    MetaCode(const MetaCode&) = default;
    ~MetaCode() override;

    const ConstantSP& getCode() const { return code_; }
    const std::string& getMaker() const { return maker_; }
    void setMaker(std::string maker) { maker_ = std::move(maker); }
    // The script between "< " and " >".
    std::string getScriptText() const;

    using String::getScript;
    std::string getScript() const override { return getString(); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    using Constant::getValue;

private:
    ConstantSP code_;
    std::string maker_;
};

// The login that code made by `a` and `b` together runs as: the one with fewer rights (logins other
// than admin all have the same rights over files and users), `a` between equals; an empty maker (the
// system's own code) adds nothing.
std::string jointMaker(const std::string& a, const std::string& b);
// Who made a value, joined with `maker`: the makers of every piece of code the value holds at any
// depth (meta-code, a CODE vector, a tuple, a dictionary, a table's columns, a function value with its
// bound or captured values, a class instance's attributes, a data source); what holds no code leaves
// `maker` as it is. A value nested past what the stack holds is refused in words.
std::string makerOfCode(const ConstantSP& value, std::string maker = std::string());

// A value of a kind defined with its built-ins (a data source) that records who made it and holds
// other values: makerOfCode asks it.
class HoldsCode {
public:
    virtual ~HoldsCode() = default;
    virtual std::string codeMaker() const = 0;
    virtual std::vector<ConstantSP> heldValues() const = 0;
};
// The login code made now on this thread is made by: the user its code runs as (actingUser), or none
// for a null heap (the system's own calls).
std::string makerNow(Heap* heap);

}  // namespace qrn
