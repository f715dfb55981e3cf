// fast_convert: a table of LONG columns to pandas without copying the data.
#include <pybind11/numpy.h>

#include "BasicTable.h"
#include "Exceptions.h"
#include "HeldStorage.h"
#include "Table.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "module/ModuleFunctions.h"
#include "values/Containers.h"

namespace py = pybind11;

namespace vudore_vadezizi {

py::object fastConvert(const py::object& tableObject) {
    // None would load as an empty pointer; it is refused like any other non-table.
    if (tableObject.is_none() || !py::isinstance<PellanTable>(tableObject))
        throw py::cast_error("Unable to cast Python instance of type " + std::string(py::str(py::type::of(tableObject))) +
                             " to C++ type 'PellanTable'");
    // A table another thread appends to is read at the rows of one moment; its columns' storage
    // is still the table's.
    const qrn::ConstantSP& source = tableObject.cast<const PellanTable&>().getConstant();
    const auto& original = static_cast<const qrn::Table&>(*source);
    // A stream table's published rows and a keyed table's keys (behind its index) change only through
    // the table: the frame gets its own copies of them.
    std::vector<char> ownCopy(static_cast<size_t>(original.columns()), original.getTableType() == qrn::STREAMTBL);
    for (int k = 0; k < original.getKeyColumnCount(); ++k) {
        int c = original.getKeyColumnIndex(k);
        if (c >= 0 && c < original.columns()) ownCopy[static_cast<size_t>(c)] = 1;
    }
    qrn::ConstantSP value = qrn::readView(source);
    const qrn::Table& table = static_cast<const qrn::Table&>(*value);
    py::dict columns;
    for (int i = 0; i < table.columns(); ++i) {
        qrn::ConstantSP column = table.getColumn(i);
        if (column->getType() != qrn::DT_LONG) throw qrn::RuntimeException("only support long.");
        auto n = static_cast<py::ssize_t>(column->size());
        qrn::ConstantSP hold;
        auto* data = static_cast<size_t>(i) < ownCopy.size() && ownCopy[static_cast<size_t>(i)]
                         ? nullptr
                         : static_cast<int64_t*>(qrn::holdStorage(column, static_cast<qrn::INDEX>(n), hold));
        py::array_t<int64_t> array;
        if (data) {
            // A writable view on the column's storage, which the array holds: writes reach the table
            // until the table moves to new storage (it grows past its room, or writes over these
            // rows itself); the array then keeps the storage and the values it had.
            py::capsule owner(new qrn::ConstantSP(std::move(hold)),
                              [](void* held) { delete static_cast<qrn::ConstantSP*>(held); });
            array = py::array_t<int64_t>({n}, {static_cast<py::ssize_t>(sizeof(int64_t))}, data, owner);
        } else {
            // No contiguous storage to share, or none the frame may write: the values are copied.
            array = py::array_t<int64_t>(n);
            auto out = array.mutable_unchecked<1>();
            for (py::ssize_t r = 0; r < n; ++r) out(r) = column->getLong(static_cast<qrn::INDEX>(r));
        }
        columns[py::str(table.getColumnName(i))] = array;
    }
    return converter::pandasModule().attr("DataFrame")(columns, py::arg("copy") = false);
}

}  // namespace vudore_vadezizi
