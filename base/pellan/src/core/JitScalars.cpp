// Engine scalars made from plain cells; kept apart so that the cell code does
// not depend on the scalar classes.
#include <cmath>

#include "Jit.h"
#include "Scalar.h"
#include "TemporalScalar.h"

namespace qrn {
namespace Avolt {

ConstantSP makeCellScalar(const AvoltValue& cell) {
    switch (cell.type) {
        case BOOL: return new Bool(cell.payload.b);
        case CHAR: return new Char(cell.payload.b);
        case SHORT: return new Short(cell.payload.s);
        case INT: return new Int(cell.payload.i);
        case LONG: return new Long(cell.payload.l);
        case TIME: return new Time(cell.payload.i);
        case TIMESTAMP: return new Timestamp(cell.payload.l);
        case SECOND: return new Second(cell.payload.i);
        case DATE: return new Date(cell.payload.i);
        case FLOAT: return new Float(cell.payload.f);
        case DOUBLE: {
            double d = cell.payload.d;
            // NaN and infinities are not engine values: they read as the double null.
            if (std::isnan(d) || std::fabs(d) > DBL_MAX) d = DOUBLE_NULL;
            return new Double(d);
        }
        default: throw RuntimeException("JIT internal error.");
    }
}

}  // namespace Avolt
}  // namespace qrn
