// Version of the host engine library.
#pragma once

namespace qrn {

// "major.minor.patch build": the first blank-separated piece is the version.
const char* hostVersion();

}  // namespace qrn
