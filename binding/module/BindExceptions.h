// The binding's own errors. Each native class reaches Python as the DB-API
// exception class of its kind (Error, DataError, ...), carrying its message.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <string>

#include "Exceptions.h"
#include "ForeignException.h"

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

// A Python exception raised by a callable the engine called (a FunctionDef of a Python function, a
// strategy, a handler). It crosses the engine as a host error carrying the exception's text and
// reaches Python again as the exception itself: class, attributes and traceback.
class PythonCallbackError : public qrn::ForeignException {
public:
    // Takes the current Python error; the interpreter lock must be held.
    PythonCallbackError();
    ~PythonCallbackError() override;
    // Makes the exception Python's current error again (as often as asked: copies of this error may
    // be raised more than once).
    void restore() const;

    struct Raised;

private:
    explicit PythonCallbackError(const pybind11::error_already_set& error);

    // Shared by the copies the C++ runtime makes while the error travels; the last one may go on a
    // thread without the interpreter lock.
    std::shared_ptr<Raised> raised_;
};

// Raises the error a failed engine call left in `failure` when it is a Python callable's own;
// does nothing otherwise.
void rethrowPythonCallbackError(const std::exception_ptr& failure);

// Sets a Python exception of class cls whose text is decoded as UTF-8 with
// replacement characters.
void setErrorText(PyObject* cls, const char* text);

// Creates the ten Python classes as module attributes and registers their
// translators. Called once by the module body.
void registerExceptions(pybind11::module_& m);

}  // namespace vudore_vadezizi
