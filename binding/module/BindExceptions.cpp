#include "module/BindExceptions.h"

#include <cstring>
#include <stdexcept>

#include "module/InterpreterExit.h"

namespace py = pybind11;

namespace vudore_vadezizi {

BindException::~BindException() = default;
BindWarning::~BindWarning() = default;
BindInterfaceException::~BindInterfaceException() = default;
BindDatabaseException::~BindDatabaseException() = default;
BindDataException::~BindDataException() = default;
BindOperationalException::~BindOperationalException() = default;
BindIntegrityException::~BindIntegrityException() = default;
BindInternalException::~BindInternalException() = default;
BindProgrammingException::~BindProgrammingException() = default;
BindNotSupportedException::~BindNotSupportedException() = default;

struct PythonCallbackError::Raised {
    py::object type, value, trace;
};

namespace {

void releaseRaised(PythonCallbackError::Raised* raised) {
    // Once the interpreter exits, its objects are left to it rather than released into a dead one.
    if (interpreterExiting() || !Py_IsInitialized() || _Py_IsFinalizing()) {
        raised->type.release();
        raised->value.release();
        raised->trace.release();
        delete raised;
        return;
    }
    py::gil_scoped_acquire gil;
    py::error_scope keep;  // a Python error being raised on this thread stays
    delete raised;
}

}  // namespace

PythonCallbackError::PythonCallbackError() : PythonCallbackError(py::error_already_set()) {}

PythonCallbackError::PythonCallbackError(const py::error_already_set& error)
    : qrn::ForeignException(error.what()),
      raised_(new Raised{error.type(), error.value(), error.trace()}, &releaseRaised) {}

PythonCallbackError::~PythonCallbackError() = default;

void PythonCallbackError::restore() const {
    PyErr_Restore(raised_->type.inc_ref().ptr(), raised_->value.inc_ref().ptr(), raised_->trace.inc_ref().ptr());
}

void rethrowPythonCallbackError(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const PythonCallbackError&) {
        throw;
    } catch (...) {
    }
}

namespace {

// The Python class objects live for the whole process; translators read them.
template <class Native>
PyObject*& pythonClassOf() {
    static PyObject* cls = nullptr;
    return cls;
}

// baseName empty: the built-in Exception; otherwise the module's attribute of
// that name at the moment of creation.
template <class Native>
void addClass(py::module_& m, const char* name, const char* baseName) {
    PyObject*& cls = pythonClassOf<Native>();
    if (cls == nullptr) {
        if (py::hasattr(m, name))
            throw std::runtime_error(std::string("Error during initialization: multiple incompatible "
                                                 "definitions with name \"") + name + "\"");
        py::object base = baseName[0] ? m.attr(baseName) : py::reinterpret_borrow<py::object>(PyExc_Exception);
        std::string full = std::string(py::str(m.attr("__name__"))) + "." + name;
        cls = PyErr_NewException(full.c_str(), base.ptr(), nullptr);
        if (cls == nullptr) throw py::error_already_set();
    }
    m.attr(name) = py::reinterpret_borrow<py::object>(cls);
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const Native& e) {
            setErrorText(pythonClassOf<Native>(), e.what());
        }
    });
}

bool validUtf8(const char* text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(decoded);
    return true;
}

// Any other C++ exception whose text is not UTF-8 gets the class pybind11 would
// give it, with the text decoded leniently; valid texts go on to pybind11.
void translateOtherTexts(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
        // Python's own class, in the engine's words for a refused allocation.
        setErrorText(PyExc_MemoryError, qrn::MemoryException().what());
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::exception& e) {
        if (validUtf8(e.what())) throw;
        PyObject* cls = PyExc_RuntimeError;
        if (dynamic_cast<const std::out_of_range*>(&e)) cls = PyExc_IndexError;
        else if (dynamic_cast<const std::overflow_error*>(&e)) cls = PyExc_OverflowError;
        else if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
                 dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
            cls = PyExc_ValueError;
        setErrorText(cls, e.what());
    }
}

}  // namespace

void setErrorText(PyObject* cls, const char* text) {
    // Engine texts may quote raw bytes of user input: never let them turn into a UnicodeDecodeError.
    PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (message == nullptr) return;  // the decoder's own error stands
    PyErr_SetObject(cls, message);
    Py_DECREF(message);
}

void registerExceptions(py::module_& m) {
    py::register_exception_translator(&translateOtherTexts);
    // Bases first: pybind11 tries the latest translator first, so every class
    // is matched before its bases.
    addClass<BindWarning>(m, "Warning", "");
    addClass<BindException>(m, "Error", "");
    addClass<BindInterfaceException>(m, "InterfaceError", "Error");
    addClass<BindDatabaseException>(m, "DatabaseError", "Error");
    addClass<BindDataException>(m, "DataError", "DatabaseError");
    addClass<BindOperationalException>(m, "OperationalError", "DatabaseError");
    addClass<BindIntegrityException>(m, "IntegrityError", "DatabaseError");
    addClass<BindInternalException>(m, "InternalError", "DatabaseError");
    addClass<BindProgrammingException>(m, "ProgrammingError", "DatabaseError");
    addClass<BindNotSupportedException>(m, "NotSupportedError", "DatabaseError");
    // Registered last, so tried first: before the lenient text translator takes it as any other error.
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const PythonCallbackError& e) {
            e.restore();
        }
    });
}

}  // namespace vudore_vadezizi
