// Meta-code: a piece of script that has not run yet (data type CODE).
#pragma once

#include <string>

#include "Scalar.h"

namespace qrn {

// A STRING scalar turned CODE (category SYSTEM) whose text is
// "< " + script + " >". It keeps the object the script stands for (a parsed
// expression, a constant, a call ...), or none when it was made from text.
class MetaCode : public String {
public:
    // The script is the code object's script form.
    explicit MetaCode(const ConstantSP& code);
    // From script text, e.g. the literal <a + b>.
    explicit MetaCode(const std::string& script);
    MetaCode(const MetaCode&) = default;
    ~MetaCode() override;

    const ConstantSP& getCode() const { return code_; }
    // The script between "< " and " >".
    std::string getScriptText() const;

    using String::getScript;
    std::string getScript() const override { return getString(); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    using Constant::getValue;

private:
    ConstantSP code_;
};

}  // namespace qrn
