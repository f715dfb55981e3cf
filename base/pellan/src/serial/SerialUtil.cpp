#include "SerialUtil.h"

#include "Marshal.h"
#include "MarshalCodec.h"
#include "MarshalValues.h"

namespace qrn {
namespace Util {

ConstantSP marshall(const ConstantSP& value) {
    // Straight to the codec: the simulators marshal a one-row table per record.
    DataOutputStream out(2048);
    try {
        marshal::ValueWriter(out).write(value);
    } catch (const marshal::MarshalError& e) {
        throw RuntimeException(e.message);
    }
    ConstantSP blob = marshal::newScalar(DT_BLOB, 0);
    blob->setString(QuorinString(out.getBuffer(), out.size()));
    return blob;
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
