// The binding's own errors. Each native class reaches Python as the DB-API
// exception class of its kind (Error, DataError, ...), carrying its message.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "Exceptions.h"

namespace vudore_vadezizi {

// Common root of every binding exception; an empty tag.
class BindBaseException {};

class BindException : public BindBaseException, public qrn::RuntimeException {
public:
    explicit BindException(const std::string& message) : qrn::RuntimeException(message) {}
    ~BindException() override;
};

class BindWarning : public BindBaseException, public qrn::RuntimeException {
public:
    explicit BindWarning(const std::string& message) : qrn::RuntimeException(message) {}
    ~BindWarning() override;
};

#define ZIRA_BIND_EXCEPTION(Name, Base)                                   \
    class Name : public Base {                                            \
    public:                                                               \
        explicit Name(const std::string& message) : Base(message) {}      \
        ~Name() override;                                                 \
    };

ZIRA_BIND_EXCEPTION(BindInterfaceException, BindException)
ZIRA_BIND_EXCEPTION(BindDatabaseException, BindException)
ZIRA_BIND_EXCEPTION(BindDataException, BindDatabaseException)
ZIRA_BIND_EXCEPTION(BindOperationalException, BindDatabaseException)
ZIRA_BIND_EXCEPTION(BindIntegrityException, BindDatabaseException)
ZIRA_BIND_EXCEPTION(BindInternalException, BindDatabaseException)
ZIRA_BIND_EXCEPTION(BindProgrammingException, BindDatabaseException)
ZIRA_BIND_EXCEPTION(BindNotSupportedException, BindDatabaseException)

#undef ZIRA_BIND_EXCEPTION

// Sets a Python exception of class cls whose text is decoded as UTF-8 with
// replacement characters.
void setErrorText(PyObject* cls, const char* text);

// Creates the ten Python classes as module attributes and registers their
// translators. Called once by the module body.
void registerExceptions(pybind11::module_& m);

}  // namespace vudore_vadezizi
