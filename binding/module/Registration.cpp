#include "module/Registration.h"

#include "Version.h"
#include "module/BindExceptions.h"

namespace py = pybind11;

namespace vudore_vadezizi {

void registerModule(py::module_& m) {
    // Later registrars join here in the module's registration order.
    m.attr("__host_version__") = qrn::hostVersion();
    registerExceptions(m);
}

}  // namespace vudore_vadezizi
