// CatalogConnectionImpl and SchemaImpl: every operation is a script or an
// engine function run in the connection's (or schema's) session.
#include <cstdio>

#include "DerevoDOLib.h"
#include "Dfs.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "Session.h"
#include "SystemUtil.h"
#include "convert/Converter.h"
#include "database/OltpCatalog.h"
#include "module/BindExceptions.h"
#include "module/InterpreterExit.h"
#include "module/Sessions.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

using qrn::ConstantSP;

// The script's value is a function of one catalog. callScript runs it, then calls it with the
// current catalog. textsOf and containsText read the items of its result as schema names.
const char* const kListScript = "def (catalog) {return exec schema from getSchemaByCatalog(catalog)}";
// It yields the dbUrl of each schema with the given name. schemaUrl treats an empty result as a
// missing schema and otherwise uses the first url.
const char* const kLookupScript =
    "def (catalog, schema) {return exec dbUrl from getSchemaByCatalog(catalog) where schema=schema}";

// This wraps a std::string as an engine string scalar, so that it can go into the argument lists
// of run, callCatalog and callScript.
ConstantSP text(const std::string& s) { return new qrn::String(s); }

// The script runs while the ReleasedInterpreter guard lives, with the interpreter lock let go. No
// Python object may be touched inside this scope.
ConstantSP run(const qrn::SessionSP& session, const std::string& script) {
    ReleasedInterpreter unlocked;
    return qrn::DerevoDOLib::runScript(session, script);
}

// The arguments are taken by value, and the named engine function is called in the session with
// the interpreter lock let go.
ConstantSP callCatalog(const qrn::SessionSP& session, const std::string& name, std::vector<ConstantSP> args) {
    ReleasedInterpreter unlocked;
    return qrn::DerevoDOLib::callFunction(session, name, args);
}

// Runs a script whose value is a function and calls that with the arguments.
ConstantSP callScript(const qrn::SessionSP& session, const std::string& script, std::vector<ConstantSP> args) {
    // run takes the lock back when it returns. The lock is then let go a second time just for the
    // call. The cast assumes the script evaluated to a function definition, which is called on the
    // session's heap.
    ConstantSP fn = run(session, script);
    ReleasedInterpreter unlocked;
    return static_cast<qrn::FunctionDef*>(fn.get())->call(session->getHeap().get(), args);
}

// A scalar counts as one item, read with getString(). A vector is read item by item, so an empty
// vector gives an empty list. For example, the scalar "a" gives ["a"].
py::list textsOf(const ConstantSP& v) {
    py::list out;
    qrn::INDEX n = v->isScalar() ? 1 : v->size();
    for (qrn::INDEX i = 0; i < n; ++i) out.append(py::str(v->isScalar() ? v->getString() : v->getString(i)));
    return out;
}

// It uses the same scalar-or-vector walk as textsOf. Names must match exactly, and the search
// stops at the first match.
bool containsText(const ConstantSP& v, const std::string& name) {
    qrn::INDEX n = v->isScalar() ? 1 : v->size();
    for (qrn::INDEX i = 0; i < n; ++i)
        if ((v->isScalar() ? v->getString() : v->getString(i)) == name) return true;
    return false;
}

// The schema is looked up in the session's current catalog, so the result depends on the default
// catalog set by connectCatalog.
ConstantSP schemaUrl(const qrn::SessionSP& session, const std::string& name) {
    ConstantSP catalog = run(session, "getCurrentCatalog()");
    ConstantSP urls = callScript(session, kLookupScript, {catalog, text(name)});
    // No url means the schema is not in this catalog. The message names both the schema and the
    // catalog.
    if ((urls->isScalar() ? 1 : urls->size()) == 0)
        throw BindOperationalException("The schema [" + name + "] does not exist in catalog [" + catalog->getString() +
                                       "].");
    // A scalar result is the url itself. From a vector, only the first url is used.
    return urls->isScalar() ? urls : urls->get(0);
}

// The schema's handle must be a qrn::SystemHandle. Any other kind of handle raises
// BindProgrammingException rather than returning null.
const qrn::SystemHandle& systemHandle(const CatalogSchema& s) {
    const auto* h = dynamic_cast<const qrn::SystemHandle*>(s.handle().get());
    if (!h) throw BindProgrammingException("The handle has no database domain.");
    return *h;
}

// Each connection gets its own owned session. A missing catalog raises before setDefaultCatalog
// runs, so no connection object is made for it.
CatalogConnection* connectCatalog(const std::string& catalog) {
    PythonSpan span;
    qrn::SessionSP session = createOwnedSession();
    if (!callCatalog(session, "existsCatalog", {text(catalog)})->getBool())
        throw BindOperationalException("The catalog [" + catalog + "] does not exist.");
    callCatalog(session, "setDefaultCatalog", {text(catalog)});
    return new CatalogConnection(std::move(session));
}

CatalogSchema createSchema(CatalogConnection& self, const py::kwargs& kwargs) {
    using converter::Converter;
    // All six keyword values are converted to engine values before the span starts and before any
    // engine call.
    ConstantSP url = Converter::toConstant(kwargs[py::str("url")]);
    ConstantSP engine = Converter::toConstant(kwargs[py::str("engine")]);
    ConstantSP partitionType = Converter::toConstant(kwargs[py::str("partition_type")]);
    ConstantSP partitionScheme = Converter::toConstant(kwargs[py::str("partition_scheme")]);
    ConstantSP locations = Converter::toConstant(kwargs[py::str("locations")]);
    ConstantSP atomic = Converter::toConstant(kwargs[py::str("atomic")]);
    PythonSpan span;
    qrn::SessionSP session = self.getSessionGuard().session;
    ConstantSP catalog = run(session, "getCurrentCatalog()");
    char epoch[32];
    std::snprintf(epoch, sizeof(epoch), "%lld", qrn::Util::getEpochTime());
    std::string path = "dfs://__" + catalog->getString() + "_" + url->getString() + "_" + epoch + "__";
    // The database is created first and only then registered as a schema. Its handle becomes the
    // returned schema's handle.
    ConstantSP handle = callCatalog(session, "database", {text(path), partitionType, partitionScheme, locations, engine, atomic});
    try {
        callCatalog(session, "createSchema", {catalog, text(path), url});
    } catch (...) {
        // The database made for a schema the catalog refused is not left behind.
        try {
            // A failed drop is swallowed, so the rethrow below raises the catalog's original
            // error.
            callCatalog(session, "dropDatabase", {text(path)});
        } catch (...) {
        }
        throw;
    }
    // The schema shares the connection's session rather than opening one of its own.
    return CatalogSchema(handle, session);
}

}  // namespace

CatalogConnection::~CatalogConnection() = default;

// This registers both catalog classes. registerOltpCatalog calls it after OLTPConnectionImpl, so
// BaseConnection is already registered as the base.
void registerCatalogClasses(py::module_& m) {
    py::class_<CatalogConnection, BaseConnection>(m, "CatalogConnectionImpl",
            "A connection to a catalog: connect(name), then create, list and drop its schemas.")
        .def_static("connect", &connectCatalog, py::arg("catalog"), py::pos_only())
        .def("create_schema", &createSchema)
        .def("list_schema",
             [](CatalogConnection& self) {
                 PythonSpan span;
                 qrn::SessionSP session = self.getSessionGuard().session;
                 ConstantSP catalog = run(session, "getCurrentCatalog()");
                 // The list holds the names of the schemas in the current catalog, in the order
                 // the script returns them.
                 return textsOf(callScript(session, kListScript, {catalog}));
             })
        .def("exists_schema",
             [](CatalogConnection& self, const std::string& name) {
                 PythonSpan span;
                 qrn::SessionSP session = self.getSessionGuard().session;
                 ConstantSP catalog = run(session, "getCurrentCatalog()");
                 // The full list of schema names is fetched and then searched for an exact match.
                 return containsText(callScript(session, kListScript, {catalog}), name);
             },
             py::arg("name"), py::pos_only())
        .def("drop_schema",
             [](CatalogConnection& self, const std::string& name) {
                 PythonSpan span;
                 qrn::SessionSP session = self.getSessionGuard().session;
                 // The name is resolved to its url first, so a missing schema raises
                 // BindOperationalException before dropDatabase is called.
                 callCatalog(session, "dropDatabase", {schemaUrl(session, name)});
             },
             py::arg("name"), py::pos_only())
        .def("get_schema", [](CatalogConnection& self, const std::string& name) {
            PythonSpan span;
            qrn::SessionSP session = self.getSessionGuard().session;
            // The database is reopened from the schema's url and paired with the connection's
            // session.
            return CatalogSchema(callCatalog(session, "database", {schemaUrl(session, name)}), session);
        }, py::arg("name"), py::pos_only());

    py::class_<CatalogSchema>(m, "SchemaImpl",
            "A schema of a catalog, held in a partitioned database: creates and lists its tables.")
        .def("create_partitioned_table",
             [](CatalogSchema& self, py::args args) {
                 // The schema's handle is put in front of the caller's positional arguments. The
                 // engine function then receives the database as its first argument.
                 py::list all;
                 all.append(wrapConstant(self.handle()));
                 for (py::handle a : args) all.append(a);
                 return callSessionFunction(self.session(), "createPartitionedTable", py::tuple(all));
             })
        .def("create_dimension_table",
             [](CatalogSchema& self, py::args args) {
                 // The handle is prepended in the same way as for create_partitioned_table, this
                 // time for createDimensionTable.
                 py::list all;
                 all.append(wrapConstant(self.handle()));
                 for (py::handle a : args) all.append(a);
                 return callSessionFunction(self.session(), "createDimensionTable", py::tuple(all));
             })
        .def("list_table",
             [](CatalogSchema& self) {
                 PythonSpan span;
                 // getTables is called on the schema's handle, and each name it returns becomes a
                 // str.
                 return textsOf(callCatalog(self.session(), "getTables", {self.handle()}));
             })
        .def("exists_table",
             [](CatalogSchema& self, const std::string& name) {
                 PythonSpan span;
                 return containsText(callCatalog(self.session(), "getTables", {self.handle()}), name);
             },
             py::arg("name"), py::pos_only())
        .def("drop_table",
             [](CatalogSchema& self, const std::string& name) {
                 PythonSpan span;
                 callCatalog(self.session(), "dropTable", {self.handle(), text(name)});
             },
             py::arg("name"), py::pos_only())
        .def("truncate_table",
             [](CatalogSchema& self, const std::string& name) {
                 PythonSpan span;
                 // truncate takes the database path read from the system handle, not the handle
                 // itself, together with the table name.
                 std::string path = systemHandle(self).getDatabasePath();
                 callCatalog(self.session(), "truncate", {text(path), text(name)});
             },
             py::arg("name"), py::pos_only())
        .def("get_table",
             [](CatalogSchema& self, const std::string& name) {
                 PythonSpan span;
                 // loadTable's result is wrapped with wrapTable, not wrapConstant.
                 return wrapTable(callCatalog(self.session(), "loadTable", {self.handle(), text(name)}));
             },
             py::arg("name"), py::pos_only())
        .def("get_engine_type",
             [](CatalogSchema& self) {
                 // A handle without a domain raises the same error as a handle of the wrong kind.
                 qrn::SmartPointer<qrn::Domain> domain = systemHandle(self).getDomain();
                 if (domain.isNull()) throw BindProgrammingException("The handle has no database domain.");
                 int engine = domain->getEngineType();
                 // The engine's number is cast to STORAGE_ENGINE_TYPE, so Python receives a
                 // StorageType member.
                 return py::cast(static_cast<STORAGE_ENGINE_TYPE>(engine));
             })
        .def("get_handle", [](CatalogSchema& self) { return wrapConstant(self.handle()); });
}

}  // namespace vudore_vadezizi
