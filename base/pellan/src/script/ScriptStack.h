// Guard against running out of C++ stack in the recursive parts of the
// interpreter (parsing, compiling, calls), whatever stack size the calling
// thread was given.
#pragma once

namespace qrn::script {

// True when the calling thread has less than a safe reserve of stack left.
bool stackNearlyExhausted();

}  // namespace qrn::script
