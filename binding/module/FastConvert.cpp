// fast_convert: a table of LONG columns to pandas without copying the data.
#include <pybind11/numpy.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "BasicTable.h"
#include "Concurrent.h"
#include "Exceptions.h"
#include "FixedVector.h"
#include "HeldStorage.h"
#include "Table.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "module/ModuleFunctions.h"
#include "values/Containers.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

// Storage that fast_convert frames write through, by its address, with the number of frame columns
// holding it. Touched with the interpreter lock held (the capsules go under it too).
std::unordered_map<const void*, int>& writtenStorage() {
    static auto* frames = new std::unordered_map<const void*, int>();
    return *frames;
}

struct FrameHold {
    qrn::ConstantSP hold;
    const void* data;
};

// The frame would write over storage that other readers (a read-only array, a sharer in the
// engine) hold and expect to keep its values: the table first moves to storage of its own,
// leaving that one to them. Storage only other frames write through stays shared with them.
void ownStorageForWriting(const qrn::ConstantSP& column) {
    auto* fixed = dynamic_cast<qrn::FixedVector<long long>*>(column.get());
    if (fixed == nullptr || !fixed->isShared() || writtenStorage().count(fixed->data()) != 0) return;
    fixed->unshare();
}

}  // namespace

py::object fastConvert(const py::object& tableObject) {
    // None would load as an empty pointer; it is refused like any other non-table.
    if (tableObject.is_none() || !py::isinstance<PellanTable>(tableObject))
        throw py::cast_error("Unable to cast Python instance of type " + std::string(py::str(py::type::of(tableObject))) +
                             " to C++ type 'PellanTable'");
    // Names, key positions and columns are read at one moment: under the lock of a table another
    // thread may change (rows appended, columns added, dropped or reordered), or from the one
    // capture of a table that reloads its rows.
    const qrn::ConstantSP& given = tableObject.cast<const PellanTable&>().getConstant();
    auto* basic = dynamic_cast<const qrn::BasicTable*>(given.get());
    const qrn::ConstantSP source = basic != nullptr ? given : readViewHeld(given);
    const auto& table = static_cast<const qrn::Table&>(*source);
    // Each column the frame writes through is held at the table's own vector (a share of a read view
    // would give the frame storage the table no longer reads), after moving off storage that
    // read-only arrays hold. Other readers get copies of that storage from then on (holdStorage's
    // writer).
    struct Held {
        qrn::ConstantSP hold;
        int64_t* data = nullptr;
        qrn::ConstantSP copied;
    };
    std::vector<Held> held;
    std::vector<std::string> names;
    {
        TableHold guard(given);  // the interpreter lock let go while it waits
        const int count = table.columns();
        const qrn::INDEX rows = table.rows();
        // A stream table's published rows and a keyed table's keys (behind its index) change only
        // through the table: the frame gets its own copies of them.
        std::vector<char> ownCopy(static_cast<size_t>(count), table.getTableType() == qrn::STREAMTBL);
        for (int k = 0; k < table.getKeyColumnCount(); ++k) {
            int c = table.getKeyColumnIndex(k);
            if (c >= 0 && c < count) ownCopy[static_cast<size_t>(c)] = 1;
        }
        for (int i = 0; i < count; ++i)
            if (table.getColumnType(i) != qrn::DT_LONG) throw qrn::RuntimeException("only support long.");
        held.resize(static_cast<size_t>(count));
        names.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            Held& h = held[static_cast<size_t>(i)];
            names[static_cast<size_t>(i)] = table.getColumnName(i);
            if (ownCopy[static_cast<size_t>(i)]) {
                // The rows of this moment, shared with the table until either side writes.
                h.copied = basic != nullptr ? basic->readColumn(i) : table.getColumn(i);
                continue;
            }
            qrn::ConstantSP column = table.getColumn(i);
            ownStorageForWriting(column);
            h.data = static_cast<int64_t*>(qrn::holdStorage(column, rows, h.hold, true));
            if (h.data == nullptr) h.copied = static_cast<const qrn::Vector&>(*column).getSubVector(0, rows);
        }
    }
    py::dict columns;
    for (size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        py::array_t<int64_t> array;
        if (h.data) {
            // A writable view on the column's storage, which the array holds: writes reach the table
            // until the table moves to new storage (it grows past its room, or writes over these
            // rows itself); the array then keeps the storage and the values it had.
            const auto n = static_cast<py::ssize_t>(h.hold->size());
            ++writtenStorage()[h.data];
            py::capsule owner(new FrameHold{std::move(h.hold), h.data}, [](void* kept) {
                auto* frame = static_cast<FrameHold*>(kept);
                auto found = writtenStorage().find(frame->data);
                if (found != writtenStorage().end() && --found->second == 0) writtenStorage().erase(found);
                delete frame;
            });
            array = py::array_t<int64_t>({n}, {static_cast<py::ssize_t>(sizeof(int64_t))}, h.data, owner);
        } else {
            // No contiguous storage to share, or none the frame may write: the values are copied.
            const auto n = static_cast<py::ssize_t>(h.copied->size());
            array = py::array_t<int64_t>(n);
            auto out = array.mutable_unchecked<1>();
            for (py::ssize_t r = 0; r < n; ++r) out(r) = h.copied->getLong(static_cast<qrn::INDEX>(r));
        }
        columns[py::str(names[i])] = array;
    }
    return converter::pandasModule().attr("DataFrame")(columns, py::arg("copy") = false);
}

}  // namespace vudore_vadezizi
