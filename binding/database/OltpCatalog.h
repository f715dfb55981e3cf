// The embedded OLTP store, catalogs and schemas in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OltpStore.h"
#include "module/Connections.h"

namespace vudore_vadezizi {

// Python StorageType: the engine's storage engines; there is no engine 3.
enum STORAGE_ENGINE_TYPE : unsigned int { OLAP = 0, OLTP = 1, TSDB = 2, PKEY = 4 };

// Python class OLTPConnectionImpl: a store, a connection to it, and the
// connection's session as the engine session of the Python connection.
class OLTPConnection : public BaseConnection {
public:
    OLTPConnection(qrn::SessionSP session, std::shared_ptr<qrn::oltp::DB> db);
    ~OLTPConnection() override;

    static OLTPConnection* connect(const std::string& path, const pybind11::dict& options);

    void beginTransaction();
    bool checkTransaction();
    void commit();
    void rollback();
    pybind11::object createTable(const std::string& name, const pybind11::kwargs& kwargs);
    void dropTable(const std::string& name);
    pybind11::list listTable();
    bool existsTable(const std::string& name);
    pybind11::object getTable(const std::string& name);

private:
    std::shared_ptr<qrn::oltp::Connection> conn_;
    std::shared_ptr<qrn::oltp::DB> db_;
};

// Python class CatalogConnectionImpl: a session whose default catalog is the
// catalog it connected to.
class CatalogConnection : public BaseConnection {
public:
    using BaseConnection::BaseConnection;
    ~CatalogConnection() override;
};

// Python class SchemaImpl: a database handle and the session that opened it.
class CatalogSchema {
public:
    CatalogSchema(qrn::ConstantSP handle, qrn::SessionSP session)
        : handle_(std::move(handle)), session_(std::move(session)) {}
    ~CatalogSchema() { session_.clear(); }

    const qrn::ConstantSP& handle() const { return handle_; }
    const qrn::SessionSP& session() const { return session_; }

private:
    qrn::ConstantSP handle_;
    qrn::SessionSP session_;
};

// A str gives one text, a list one text per item; anything else is refused
// with the message.
std::vector<std::string> toStringVector(pybind11::handle obj, const std::string& message);

void registerOltpCatalog(pybind11::module_& m);

}  // namespace vudore_vadezizi
