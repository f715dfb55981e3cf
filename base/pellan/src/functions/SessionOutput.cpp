// print as a function (scripts use the statement of that name).
#include "Expression.h"
#include "FunctionSupport.h"
#include "Heap.h"
#include "Output.h"
#include "Session.h"

namespace qrn::builtin {

namespace {

// print(x, ...): each value's text on a line of the session's output.
ConstantSP printFn(Call& c) {
    Session* s = c.heap ? c.heap->currentSession() : nullptr;
    if (!s || c.heap->isMute()) return Expression::void_;
    for (const ConstantSP& v : c.args) s->getOutput()->message(v->getString());
    return Expression::void_;
}

}  // namespace

const Family sessionOutputFunctions{{
    fn<"print", &printFn>(1, 64, Kind::System, "print(X, ...)"),
}};

}  // namespace qrn::builtin
