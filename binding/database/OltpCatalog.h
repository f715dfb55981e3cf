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

// A str gives one text, a list one text per item; anything else is refused
// with the message.
std::vector<std::string> toStringVector(pybind11::handle obj, const std::string& message);

void registerOltpCatalog(pybind11::module_& m);

}  // namespace vudore_vadezizi
