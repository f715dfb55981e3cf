// Built-in functions about sessions, users, the engine and its configuration.
#pragma once

namespace qrn {

// Adds them to the process-wide built-in table; runs once per process.
void registerSessionFunctions();
// The built-ins that manage a node's users (UserFunctions.cpp).
void registerUserFunctions();

}  // namespace qrn
