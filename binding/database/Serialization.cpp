#include "database/Serialization.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "DataStream.h"
#include "Marshal.h"
#include "SmartPointer.h"
#include "ScalarUtil.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "module/InterpreterExit.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

constexpr int kBlockSize = 2048;

py::bytes bytesOf(const char* data, std::size_t size) {
    PyObject* bytes = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) throw std::runtime_error("Could not allocate bytes object!");
    return py::reinterpret_steal<py::bytes>(bytes);
}

// Hands the host stream's bytes to a Python object's `write`, a block at a time.
class PyOutputStream : public qrn::DataOutputStream {
public:
    explicit PyOutputStream(py::object file)
        : qrn::DataOutputStream(qrn::USER_STREAM), file_(std::move(file)), buffer_(new char[kBlockSize]) {}

    qrn::IO_ERR write(const char* buf, int n) override {
        // `write` is looked up anew each time; its exception unwinds the marshaller.
        file_.attr("write")(bytesOf(buf, static_cast<std::size_t>(n)));
        return qrn::OK;
    }

    char* createBuffer(int& capacity) override {
        capacity = kBlockSize;
        return buffer_.get();
    }

private:
    py::object file_;
    std::unique_ptr<char[]> buffer_;
};

// Feeds the host stream from a Python object's `read`.
class PyInputStream : public qrn::DataInputStream {
public:
    explicit PyInputStream(py::object file) : qrn::DataInputStream(qrn::USER_STREAM, kBlockSize), file_(std::move(file)) {}

    qrn::IO_ERR read(char* buf, int n, int& got) override {
        got = 0;
        py::object chunk = file_.attr("read")(py::int_(n));
        const char* data = nullptr;
        Py_ssize_t size = 0;
        std::string text;
        if (PyBytes_Check(chunk.ptr())) {
            data = PyBytes_AS_STRING(chunk.ptr());
            size = PyBytes_GET_SIZE(chunk.ptr());
        } else if (PyByteArray_Check(chunk.ptr())) {
            data = PyByteArray_AS_STRING(chunk.ptr());
            size = PyByteArray_GET_SIZE(chunk.ptr());
        } else {
            // A str is taken as its UTF-8 bytes; anything else is the cast error.
            text = py::cast<std::string>(chunk);
            data = text.data();
            size = static_cast<Py_ssize_t>(text.size());
        }
        // The buffer holds what was asked for and no more.
        if (size > n) throw BindDataException("The file's read returned more bytes than were asked for.");
        if (size > 0) std::memcpy(buf, data, static_cast<std::size_t>(size));
        got = static_cast<int>(size);
        return qrn::OK;
    }

private:
    py::object file_;
};

const ConstantSP& constantOf(const py::object& obj) {
    if (!py::isinstance<PellanConstant>(obj)) throw py::type_error("Parameter obj must be a Constant.");
    return py::cast<const PellanConstant&>(obj).getConstant();
}

void marshal(const qrn::DataOutputStreamSP& out, const ConstantSP& value) {
    qrn::ConstantMarshalFactory factory(out);
    qrn::ConstantMarshal* marshaller = factory.getConstantMarshal(value->getForm());
    qrn::IO_ERR status = qrn::OK;
    if (!marshaller->start(value, true, status) || status != qrn::OK || marshaller->flush() != qrn::OK)
        throw BindDataException("Failed to serialize vudore_vadezizi Constant.");
}

py::object unmarshal(const qrn::DataInputStreamSP& in) {
    qrn::ConstantUnmarshalFactory factory(in, getCurrentSession());
    short flag = 0;
    if (in->readShort(flag) != qrn::OK) throw BindDataException("Failed to read flag.");
    // A form outside the factory's range gets an unmarshaller that refuses it.
    qrn::ConstantUnmarshal* unmarshaller = factory.getConstantUnmarshal(flag >> 8);
    qrn::IO_ERR status = qrn::OK;
    if (!unmarshaller->start(flag, true, status) || status != qrn::OK || unmarshaller->getConstant().isNull())
        throw BindDataException("Failed to deserialize vudore_vadezizi Constant.");
    return wrapConstant(unmarshaller->getConstant());
}

// The bytes of a value in memory. A table's lock is taken the binding's one way (TableHold); the
// tables a container holds are read with the interpreter lock let go, since a script holding one may
// be calling a Python function.
qrn::DataOutputStreamSP marshalled(const ConstantSP& value) {
    qrn::DataOutputStreamSP out(new qrn::DataOutputStream(std::size_t(kBlockSize)));
    if (mayHoldTables(value)) {
        ReleasedInterpreter unlocked;
        marshal(out, value);
    } else {
        TableHold hold(value);
        marshal(out, value);
    }
    return out;
}

void dump(const py::object& obj, const py::object& file) {
    const ConstantSP& value = constantOf(obj);
    if (!mayHoldTables(value)) {
        // A table is written from its rows of one moment, read before any Python code runs: the
        // file's write may let other threads run, and none may find the table's lock held.
        marshal(qrn::DataOutputStreamSP(new PyOutputStream(file)), readViewHeld(value));
        return;
    }
    qrn::DataOutputStreamSP bytes = marshalled(value);
    for (std::size_t at = 0, size = bytes->size(); at < size; at += kBlockSize)
        file.attr("write")(bytesOf(bytes->getBuffer() + at, std::min<std::size_t>(kBlockSize, size - at)));
}

// A vector of a fixed-width type is its header and its storage: the bytes
// object is made at its final size and the storage copied into it once.
// Empty when the value is not such a vector.
py::object dumpFixedVector(const ConstantSP& value) {
    if (value->getForm() != qrn::DF_VECTOR) return py::object();
    int type = value->getType();
    bool decimal = type == qrn::DT_DECIMAL32 || type == qrn::DT_DECIMAL64 || type == qrn::DT_DECIMAL128;
    switch (type) {
        case qrn::DT_BOOL: case qrn::DT_CHAR: case qrn::DT_SHORT: case qrn::DT_INT: case qrn::DT_LONG:
        case qrn::DT_DATE: case qrn::DT_MONTH: case qrn::DT_TIME: case qrn::DT_MINUTE: case qrn::DT_SECOND:
        case qrn::DT_DATETIME: case qrn::DT_TIMESTAMP: case qrn::DT_NANOTIME: case qrn::DT_NANOTIMESTAMP:
        case qrn::DT_DATEHOUR: case qrn::DT_FLOAT: case qrn::DT_DOUBLE: case qrn::DT_UUID: case qrn::DT_IPADDR:
        case qrn::DT_INT128: case qrn::DT_DECIMAL32: case qrn::DT_DECIMAL64: case qrn::DT_DECIMAL128:
            break;
        default: return py::object();
    }
    int width = qrn::Util::getTypeWidth(type);
    qrn::INDEX n = value->size();
    std::size_t head = 2 + 1 + 4 + (decimal ? 1 : 0);
    std::size_t size = head + static_cast<std::size_t>(n) * static_cast<std::size_t>(width);
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(bytes);
    char* p = PyBytes_AS_STRING(bytes);
    short flag = static_cast<short>((qrn::DF_VECTOR << 8) | type);
    int count = static_cast<int>(n);
    std::memcpy(p, &flag, 2);
    p[2] = static_cast<char>(qrn::MARSHAL_VERSION);
    std::memcpy(p + 3, &count, 4);
    if (decimal) p[7] = static_cast<char>(value->getExtraParam());
    if (n > 0 && !value->getBinary(0, count, width, reinterpret_cast<unsigned char*>(p + head))) return py::object();
    return out;
}

py::bytes dumps(const py::object& obj) {
    const ConstantSP& value = constantOf(obj);
    py::object fast = dumpFixedVector(value);
    if (fast) return py::reinterpret_steal<py::bytes>(fast.release());
    qrn::DataOutputStreamSP out = marshalled(value);
    return bytesOf(out->getBuffer(), out->size());
}

py::object load(const py::object& file) { return unmarshal(qrn::DataInputStreamSP(new PyInputStream(file))); }

py::object loads(const py::bytes& data) {
    Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    // The host stream counts bytes in 32 bits.
    if (size > INT_MAX) throw BindDataException("Failed to deserialize vudore_vadezizi Constant.");
    // The bytes object's own storage; `data` lives for the whole call.
    return unmarshal(qrn::DataInputStreamSP(
        new qrn::DataInputStream(PyBytes_AS_STRING(data.ptr()), static_cast<int>(size), false)));
}

}  // namespace

void registerSerialization(py::module_& m) {
    m.def("dump", &dump, py::arg("obj"), py::arg("file"));
    m.def("dumps", &dumps, py::arg("obj"));
    m.def("load", &load, py::arg("file"));
    m.def("loads", &loads, py::arg("data"));
}

}  // namespace vudore_vadezizi
