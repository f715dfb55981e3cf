/*
 * Hands out one static, read-only control group of 16 bytes, aligned to 16, holding a sentinel in
 * its first slot and empty markers in the other fifteen.
 */
#include "SwissTable.h"

namespace qrn {
namespace swiss {

const int8_t* emptyGroup() {
    alignas(16) static const int8_t empty_group[16] = {CTRL_SENTINEL, CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY,
                                                       CTRL_EMPTY,    CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY,
                                                       CTRL_EMPTY,    CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY,
                                                       CTRL_EMPTY,    CTRL_EMPTY, CTRL_EMPTY, CTRL_EMPTY};
    return empty_group;
}

}  // namespace swiss
}  // namespace qrn
