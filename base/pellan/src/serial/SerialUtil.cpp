#include "SerialUtil.h"

#include "Marshal.h"
#include "MarshalCodec.h"
#include "MarshalValues.h"

namespace qrn {
namespace Util {

ConstantSP marshall(const ConstantSP& value) {
    DataOutputStreamSP out(new DataOutputStream());
    ConstantMarshalFactory factory(out);
    IO_ERR status = OK;
    int form = value.isNull() ? 0 : value->getForm();
    ConstantMarshal* marshal = factory.getConstantMarshal(form);
    if (!marshal->start(value, true, status)) throw RuntimeException(marshal->getErrorMessage());
    ConstantSP blob = marshal::newScalar(DT_BLOB, 0);
    blob->setString(QuorinString(out->getBuffer(), out->size()));
    return blob;
}

ConstantSP unmarshall(const char* data, int len) {
    DataInputStreamSP in(new DataInputStream(data, len, false));
    try {
        ConstantSP value = marshal::ValueReader(*in).read();
        if (in->remaining() > 0)
            throw RuntimeException("Corrupt input: " + std::to_string(in->remaining()) +
                                   " bytes follow the marshalled value.");
        return value;
    } catch (const marshal::MarshalError& e) {
        throw RuntimeException(e.message);
    }
}

}  // namespace Util
}  // namespace qrn
