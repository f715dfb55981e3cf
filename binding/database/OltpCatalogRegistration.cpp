// Registration of the OLTP store, catalog and schema classes, in the module's order.
#include "database/OltpCatalog.h"

namespace py = pybind11;

namespace vudore_vadezizi {

// The definition is in CatalogConnection.cpp. It is declared here so that the catalog classes are
// registered from this function.
void registerCatalogClasses(py::module_& m);

void registerOltpCatalog(py::module_& m) {
    // Each Python name maps to the enum's own number. export_values also puts OLAP, OLTP, TSDB and
    // PKEY at module level.
    py::enum_<STORAGE_ENGINE_TYPE>(m, "StorageType")
        .value("OLAP", OLAP)
        .value("OLTP", OLTP)
        .value("TSDB", TSDB)
        .value("PKEY", PKEY)
        .export_values();

    // pybind11 needs BaseConnection to be registered before this class, which names it as its
    // base.
    py::class_<OLTPConnection, BaseConnection>(m, "OLTPConnectionImpl",
            "A connection to an OLTP store directory: keyed tables on disk, transactions and SQL.")
        .def_static("connect", &OLTPConnection::connect, py::arg("path"), py::arg("options"), py::pos_only())
        .def("begin_transaction", &OLTPConnection::beginTransaction)
        .def("check_transaction", &OLTPConnection::checkTransaction)
        .def("commit", &OLTPConnection::commit)
        .def("rollback", &OLTPConnection::rollback)
        .def("create_table", &OLTPConnection::createTable, py::arg("name"), py::pos_only())
        .def("drop_table", &OLTPConnection::dropTable, py::arg("name"), py::pos_only())
        .def("list_table", &OLTPConnection::listTable)
        .def("exists_table", &OLTPConnection::existsTable, py::arg("name"), py::pos_only())
        .def("get_table", &OLTPConnection::getTable, py::arg("name"), py::pos_only());

    // The catalog classes come last. get_engine_type returns its result as the StorageType
    // registered above.
    registerCatalogClasses(m);
}

}  // namespace vudore_vadezizi
