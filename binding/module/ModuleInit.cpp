// Import entry of the extension module.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "Exceptions.h"
#include "module/Registration.h"

#ifndef ZIRA_PY_COMPILED_VERSION
#error "ZIRA_PY_COMPILED_VERSION must name the major.minor the module is built for"
#endif

namespace {

// The interpreter's version text must start with the compiled major.minor and
// not continue with a digit ("3.1" must not accept "3.11", "3.10" not "3.100").
bool interpreterMatches(const char* compiled, const char* actual) {
    size_t n = std::strlen(compiled);
    if (std::strncmp(actual, compiled, n) != 0) return false;
    char next = actual[n];
    return !(next >= '0' && next <= '9');
}

}  // namespace

static pybind11::module_::module_def zira_module_def;

extern "C" PYBIND11_EXPORT PyObject* PyInit__ziraduzuz() {
    const char* version = Py_GetVersion();
    if (!interpreterMatches(ZIRA_PY_COMPILED_VERSION, version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter "
                     "version is incompatible: %s.",
                     ZIRA_PY_COMPILED_VERSION, version);
        return nullptr;
    }
    auto m = pybind11::module_::create_extension_module("_ziraduzuz", nullptr, &zira_module_def);
    try {
        m.attr("__doc__") = "_ziraduzuz: this is a C++ boosted DerevoDO Python API";
        vudore_vadezizi::registerModule(m);
        return m.ptr();
    } catch (pybind11::error_already_set& e) {
        // The pending error becomes the cause of the ImportError.
        e.restore();
        pybind11::raise_from(PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, qrn::errorText(e).c_str());
        return nullptr;
    }
}
