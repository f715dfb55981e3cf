/*
 * Exposes the shared system stack-depth check to the script interpreter.
 */
#include "ScriptStack.h"

#include "SystemUtil.h"

namespace qrn::script {

bool stackNearlyExhausted() { return Util::stackNearlyExhausted(); }

}  // namespace qrn::script
