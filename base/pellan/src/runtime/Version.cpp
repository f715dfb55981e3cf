/*
 * Reports the host's version as one fixed text string.
 */
#include "Version.h"

namespace qrn {

const char* hostVersion() { return "3.00.2 2026.12.12"; }

}  // namespace qrn
