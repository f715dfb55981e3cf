#include "module/BindExceptions.h"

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
            PyErr_SetString(pythonClassOf<Native>(), e.what());
        }
    });
}

}  // namespace

void registerExceptions(py::module_& m) {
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
}

}  // namespace vudore_vadezizi
