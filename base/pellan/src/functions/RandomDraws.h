// Draws from the process's one random generator, which setRandomSeed reseeds,
// for families outside the one that owns it.
#pragma once

#include "Types.h"

namespace qrn::builtin {

// n independent standard normal draws into out.
void standardNormals(double* out, INDEX n);

}  // namespace qrn::builtin
