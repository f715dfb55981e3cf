// OLTPConnectionImpl: store calls run with the interpreter lock released, so
// that a thread waiting for another connection's lock stalls no other thread.
#include "Session.h"
#include "convert/Converter.h"
#include "database/OltpCatalog.h"
#include "module/BindExceptions.h"
#include "module/InterpreterExit.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

// This message is raised both for a badly shaped secondary list and, through toStringVector, for
// an entry whose columns are neither a str nor a list.
const char* const kSecondaryShape = "secondary must be like [(True, 'a'), (False, ['b', 'c'])].";

// The table is fetched by running objByName with the name in backquotes on the store connection,
// with the interpreter lock let go.
qrn::ConstantSP fetchTable(qrn::oltp::Connection& conn, const std::string& name) {
    ReleasedInterpreter unlocked;
    return conn.execute("objByName(`" + name + ")");
}

}  // namespace

// A str gives a single name and a list gives one name per item. A tuple is refused with the
// message. A list item that is not a str fails in pybind11's cast instead.
std::vector<std::string> toStringVector(py::handle obj, const std::string& message) {
    if (py::isinstance<py::str>(obj)) return {obj.cast<std::string>()};
    if (!py::isinstance<py::list>(obj)) throw BindProgrammingException(message);
    std::vector<std::string> out;
    for (py::handle item : obj) out.push_back(item.cast<std::string>());
    return out;
}

// conn_ starts empty here. connect sets it right after construction.
OLTPConnection::OLTPConnection(qrn::SessionSP session, std::shared_ptr<qrn::oltp::DB> db)
    : BaseConnection(std::move(session)), db_(std::move(db)) {}

// conn_ goes before db_ because the connection was built on *db. The session goes last, in
// BaseConnection's destructor.
OLTPConnection::~OLTPConnection() {
    // The store connection goes first, then the store, then the session.
    conn_.reset();
    db_.reset();
}

OLTPConnection* OLTPConnection::connect(const std::string& path, const py::dict& options) {
    qrn::oltp::DBOption o;
    // Every option key must be present and castable. All are read while the interpreter lock is
    // still held.
    o.readOnly = options[py::str("readOnly")].cast<bool>();
    o.enableWAL = options[py::str("enableWAL")].cast<bool>();
    o.syncOnTxnCommit = options[py::str("syncOnTxnCommit")].cast<bool>();
    o.enableCheckpoint = options[py::str("enableCheckpoint")].cast<bool>();
    o.checkpointThreshold = options[py::str("checkpointThreshold")].cast<unsigned long long>();
    o.checkpointInterval = options[py::str("checkpointInterval")].cast<unsigned long long>();
    PythonSpan span;
    std::shared_ptr<qrn::oltp::DB> db;
    std::shared_ptr<qrn::oltp::Connection> conn;
    {
        // The store is opened and connected without the interpreter lock. If either step throws,
        // no OLTPConnection is made.
        ReleasedInterpreter unlocked;
        db = std::make_shared<qrn::oltp::DB>(path, o);
        conn = std::make_shared<qrn::oltp::Connection>(*db);
    }
    qrn::SessionSP session = conn->getCurrentSession();
    session->setSelfLink(session.get());
    auto* self = new OLTPConnection(conn->getCurrentSession(), std::move(db));
    // The store connection is attached after construction, because the constructor only takes the
    // session and the store.
    self->conn_ = std::move(conn);
    return self;
}

void OLTPConnection::beginTransaction() {
    PythonSpan span;
    ReleasedInterpreter unlocked;
    conn_->beginTransaction();
}

// This only reads a flag: it takes no span and keeps the interpreter lock.
bool OLTPConnection::checkTransaction() { return conn_->isInActiveTransactionContext(); }

void OLTPConnection::commit() {
    PythonSpan span;
    ReleasedInterpreter unlocked;
    conn_->commit();
}

void OLTPConnection::rollback() {
    PythonSpan span;
    ReleasedInterpreter unlocked;
    conn_->rollback();
}

py::object OLTPConnection::createTable(const std::string& name, const py::kwargs& kwargs) {
    // Every argument is converted before anything reaches the store.
    py::object typesArg = kwargs[py::str("types")];
    // types may be a dict or anything that dict() accepts, such as a list of pairs. The dict's
    // order becomes the column order.
    py::dict types = py::isinstance<py::dict>(typesArg) ? py::reinterpret_borrow<py::dict>(typesArg) : py::dict(typesArg);
    std::vector<qrn::ColumnDesc> columns;
    for (auto item : types) {
        qrn::ColumnDesc c;
        c.name = item.first.cast<std::string>();
        // Each value is parsed into a type code and a scale for its column.
        converter::TypeSpec spec = converter::Converter::parseType(item.second);
        c.type = spec.type;
        c.scale = spec.scale;
        columns.push_back(std::move(c));
    }
    std::vector<std::string> primary = toStringVector(kwargs[py::str("primary")], "Param primary must be a str or a list of str");
    py::object secondaryArg = kwargs[py::str("secondary")];
    // secondary must be a list or tuple of pairs (unique, columns). For example, [(True, 'a'),
    // (False, ['b', 'c'])] becomes {(true, [a]), (false, [b, c])}.
    if (!py::isinstance<py::list>(secondaryArg) && !py::isinstance<py::tuple>(secondaryArg))
        throw BindProgrammingException(kSecondaryShape);
    std::vector<std::pair<bool, std::vector<std::string>>> secondary;
    for (py::handle entry : secondaryArg) {
        if ((!py::isinstance<py::list>(entry) && !py::isinstance<py::tuple>(entry)) || py::len(entry) != 2)
            throw BindProgrammingException(kSecondaryShape);
        py::sequence pair = py::reinterpret_borrow<py::sequence>(entry);
        std::vector<std::string> cols = toStringVector(pair[1], kSecondaryShape);
        bool unique = pair[0].cast<bool>();
        secondary.emplace_back(unique, std::move(cols));
    }
    PythonSpan span;
    {
        ReleasedInterpreter unlocked;
        // The table is created with the interpreter lock let go, after all Python conversion is
        // finished.
        conn_->createTable(name, columns, primary, secondary);
    }
    // The new table is read back by name and wrapped as a Python value.
    return wrapConstant(fetchTable(*conn_, name));
}

void OLTPConnection::dropTable(const std::string& name) {
    PythonSpan span;
    ReleasedInterpreter unlocked;
    conn_->dropTable(name);
}

// The lock is let go only around listAllTable. The Python list is built after the lock is taken
// back.
py::list OLTPConnection::listTable() {
    std::vector<std::string> names;
    {
        PythonSpan span;
        ReleasedInterpreter unlocked;
        names = conn_->listAllTable();
    }
    py::list out;
    for (const std::string& n : names) out.append(py::str(n));
    return out;
}

// The full table list is fetched, and the name must match exactly.
bool OLTPConnection::existsTable(const std::string& name) {
    std::vector<std::string> names;
    {
        PythonSpan span;
        ReleasedInterpreter unlocked;
        names = conn_->listAllTable();
    }
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

py::object OLTPConnection::getTable(const std::string& name) {
    // A missing table raises BindOperationalException before objByName runs. existsTable takes its
    // own span before this one starts.
    if (!existsTable(name)) throw BindOperationalException("Table '" + name + "' does not exist.");
    PythonSpan span;
    return wrapConstant(fetchTable(*conn_, name));
}

}  // namespace vudore_vadezizi
