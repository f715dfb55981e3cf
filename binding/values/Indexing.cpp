// Subscript reads and writes of every value class: each Python key becomes
// one engine index, then one call of the engine's at / fillInPlace.
#include "AnyVector.h"
#include "BasicTable.h"
#include "Concurrent.h"
#include "Expression.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Table.h"
#include "VectorUtil.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "values/Containers.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

// Length of the dimension a key addresses: -1 a plain key (the columns of a
// matrix, the rows of a table, the elements of anything else), 0 the rows
// and 1 the columns of a (row, column) tuple.
qrn::INDEX dimensionLength(const ConstantSP& value, int axis) {
    if (axis == 0) return value->rows();
    if (axis == 1) return value->columns();
    if (value->isMatrix()) return value->columns();
    if (value->isTable()) return value->rows();
    return value->size();
}

ConstantSP sliceIndex(const ConstantSP& value, py::handle key, int axis) {
    py::object step = key.attr("step");
    bool unitStep = step.is_none() || (py::isinstance<py::int_>(step) && step.cast<long long>() == 1);
    if (unitStep) {
        const long long longSpec = converter::packTypeSpec(converter::TypeSpec{qrn::DT_LONG, INT_MIN});
        ConstantSP start = converter::Converter::toScalar(key.attr("start"), longSpec, true);
        ConstantSP stop = converter::Converter::toScalar(key.attr("stop"), longSpec, true);
        return qrn::OperatorImp::pair(start, stop);
    }
    // Any other step selects the positions Python's own slicing would.
    py::tuple bounds = key.attr("indices")(dimensionLength(value, axis));
    long long start = bounds[0].cast<long long>();
    long long stop = bounds[1].cast<long long>();
    long long stride = bounds[2].cast<long long>();
    qrn::VectorSP positions = qrn::Util::createVector(qrn::DT_INT, 0, 0);
    std::vector<int> buf;
    for (long long i = start; stride > 0 ? i < stop : i > stop; i += stride) buf.push_back(static_cast<int>(i));
    positions->appendInt(buf.data(), static_cast<int>(buf.size()));
    return positions;
}

ConstantSP convertIndexElement(const ConstantSP& value, py::handle key, int axis) {
    if (Py_TYPE(key.ptr()) == &PySlice_Type) return sliceIndex(value, key, axis);
    return converter::Converter::toConstant(key);
}

ConstantSP convertIndex(const ConstantSP& value, py::handle key) {
    if (!py::isinstance<py::tuple>(key)) return convertIndexElement(value, key, -1);
    py::tuple items = py::reinterpret_borrow<py::tuple>(key);
    const qrn::INDEX n = static_cast<qrn::INDEX>(items.size());
    ConstantSP index = converter::createVector(converter::TypeSpec{qrn::DT_ANY, INT_MIN}, n, n);
    for (qrn::INDEX i = 0; i < n; ++i) index->set(i, convertIndexElement(value, items[i], i < 2 ? i : -1));
    return index;
}

[[noreturn]] void invalidIndex(const char* method) {
    try {
        throw;
    } catch (const py::error_already_set&) {
        throw;
    } catch (const qrn::TraceableException& e) {
        throw BindProgrammingException(std::string("Invalid Index for method ") + method + ". " + e.what());
    } catch (const std::bad_alloc&) {
        throw;  // no fault of the index: raised as memory
    } catch (...) {
        throw BindProgrammingException(std::string("Invalid Index for method ") + method + ".");
    }
}

}  // namespace

py::object PellanConstant::OperatorGetItem(const py::object& key) const {
    const ConstantSP& value = getConstant();
    // A text key of a dictionary: looked up by its bytes, without an engine key or the
    // general indexing. Keys the dictionary cannot take by text go the general way.
    if (PyUnicode_CheckExact(key.ptr()) && value->getForm() == qrn::DF_DICTIONARY) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &length);
        if (text == nullptr) {
            PyErr_Clear();
        } else if (ConstantSP member = value->getMember(std::string(text, static_cast<size_t>(length)))) {
            return wrapConstant(member);
        }
    }
    // A column of a table by its name: what the general indexing answers, without an engine
    // index (a strategy's msg["close"] on a step's table). Unknown names go the general way.
    if (PyUnicode_CheckExact(key.ptr()) && value->getForm() == qrn::DF_TABLE) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &length);
        if (text == nullptr) {
            PyErr_Clear();
        } else {
            std::string name(text, static_cast<size_t>(length));
            const auto& table = static_cast<const qrn::Table&>(*value);
            // A table another thread may append to gives its column at the length of one moment,
            // found and read in one step (another thread may rename or drop columns).
            if (auto* basic = dynamic_cast<const qrn::BasicTable*>(&table)) {
                bool known;
                {
                    TableHold hold(value);
                    known = basic->getColumnIndex(name) >= 0;
                }
                if (known) {
                    lockTable(value);
                    ConstantSP column;
                    {
                        TableHold hold(value);
                        column = basic->readColumn(name);
                    }
                    if (column) return wrapColumn(value, name, column);
                }
            } else if (table.getColumnIndex(name) >= 0) {
                return wrapConstant(table.getColumn(name));
            }
        }
    }
    // An element of a vector by a position in range: what the general indexing
    // answers, without building an engine index (a handler's msg[i][j]).
    if (PyLong_CheckExact(key.ptr()) && value->getForm() == qrn::DF_VECTOR) {
        int overflow = 0;
        long long position = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
        if (overflow == 0 && position >= 0 && position < value->size()) return wrapConstant(value->get(position));
        PyErr_Clear();
    }
    // Rows of a table are handed out as those of one moment, whatever another thread appends.
    if (value->getForm() == qrn::DF_TABLE) lockTable(value);
    // One row of a table is a few scalars: read under its lock, with no view of its columns.
    if (PyLong_CheckExact(key.ptr()) && value->getForm() == qrn::DF_TABLE) {
        auto* basic = dynamic_cast<const qrn::BasicTable*>(value.get());
        if (basic != nullptr && basic->getLock() != nullptr && basic->getKeyColumnCount() == 0) {
            ConstantSP index = convertIndex(value, key);
            ConstantSP row;
            try {
                TableHold hold(value);
                row = qrn::OperatorImp::at(getCurrentHeap(), value, index);
            } catch (...) {
                invalidIndex("__getitem__");
            }
            return wrapConstant(row);
        }
    }
    ConstantSP read = readViewHeld(value);
    ConstantSP index = convertIndex(read, key);
    try {
        return wrapConstant(qrn::OperatorImp::at(getCurrentHeap(), read, index));
    } catch (...) {
        invalidIndex("__getitem__");
    }
}

void PellanConstant::OperatorSetItem(const py::object& key, const py::object& newValue) const {
    const ConstantSP& value = getConstant();
    ConstantSP index = convertIndex(value, key);
    ConstantSP converted = converter::Converter::toConstant(newValue);
    try {
        qrn::Heap* heap = getCurrentHeap();
        ConstantSP target = value;
        if (index->getType() == qrn::DT_BOOL) {
            // A mask addresses the cells of a matrix column after column: write
            // through its flat data, so readers never see the matrix's form change.
            if (value->isMatrix()) target = static_cast<qrn::Matrix&>(*value).getData();
            index = qrn::OperatorImp::at(index, qrn::Expression::void_);
        }
        std::vector<ConstantSP> args{target, index, converted};
        TableHold hold(target);
        qrn::OperatorImp::fillInPlace(heap, args);
    } catch (...) {
        invalidIndex("__setitem__");
    }
}

void PellanVector::OperatorSetItem(const py::object& key, const py::object& newValue) const {
    if (!origin_) return PellanConstant::OperatorSetItem(key, newValue);
    // Copies: the interpreter lock may be let go below, and another thread may point this wrapper elsewhere.
    const ConstantSP table = origin_->table;
    const std::string name = origin_->name;
    ConstantSP rows = convertIndex(getConstant(), key);
    ConstantSP converted = converter::Converter::toConstant(newValue);
    try {
        if (rows->getType() == qrn::DT_BOOL) rows = qrn::OperatorImp::at(rows, qrn::Expression::void_);
        // The cells of the table's column, as T[rows, "v"] = x writes them: under the table's lock.
        ConstantSP cells = new qrn::AnyVector(std::vector<ConstantSP>{rows, new qrn::String(name)}, true);
        std::vector<ConstantSP> args{table, cells, converted};
        qrn::Heap* heap = getCurrentHeap();
        TableHold hold(table);
        qrn::OperatorImp::fillInPlace(heap, args);
    } catch (...) {
        invalidIndex("__setitem__");
    }
    // Found and read in one step: another thread may rename or drop columns meanwhile.
    auto* basic = dynamic_cast<const qrn::BasicTable*>(table.get());
    ConstantSP column;
    if (basic != nullptr) {
        TableHold hold(table);
        column = basic->readColumn(name);
    }
    if (!column.isNull()) const_cast<PellanVector*>(this)->rebind(column);
}

}  // namespace vudore_vadezizi
