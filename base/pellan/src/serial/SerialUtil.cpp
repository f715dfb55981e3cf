#include "SerialUtil.h"

#include "Marshal.h"
#include "MarshalCodec.h"
#include "MarshalValues.h"
#include "Scalar.h"

namespace qrn {
namespace Util {

ConstantSP marshall(const ConstantSP& value) {
    // Straight to the codec: the simulators marshal a one-row table per record.
    DataOutputStream out(2048);
    try {
        marshal::ValueWriter(out).write(value);
    } catch (const marshal::MarshalError& e) {
        // The stream is memory: no space is an allocation refused.
        if (e.status == NOSPACE) throw MemoryException();
        throw RuntimeException(e.message);
    }
    // One copy of the bytes, moved into the scalar.
    return new String(QuorinString(out.getBuffer(), out.size()), true);
}

ConstantSP unmarshall(const char* data, int len) {
    DataInputStream in(data, len, false);
    try {
        ConstantSP value = marshal::ValueReader(in).read();
        if (in.remaining() > 0)
            throw RuntimeException("Corrupt input: " + std::to_string(in.remaining()) +
                                   " bytes follow the marshalled value.");
        return value;
    } catch (const marshal::MarshalError& e) {
        throw RuntimeException(e.message);
    }
}

}  // namespace Util
}  // namespace qrn
