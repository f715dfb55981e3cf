// The engine's three shared VOID placeholders.
//
// They are constant-initialised (no constructor runs at load time), so code in
// any translation unit may use them during its own static initialisation.
// Their counts start far from zero and they are never freed.
#pragma once

#include "Constant.h"

namespace qrn {

class Expression {
public:
    static const ConstantSP void_;     // "no value": VOID with the nothing mark
    static const ConstantSP null_;     // an explicit VOID null
    static const ConstantSP default_;  // stands for a parameter's own default
};

}  // namespace qrn
