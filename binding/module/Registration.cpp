#include "module/Registration.h"

#include "Version.h"
#include "module/BindExceptions.h"
#include "values/ValueClasses.h"

namespace py = pybind11;

namespace vudore_vadezizi {

void registerModule(py::module_& m) {
    // Later registrars join here in the module's registration order.
    m.attr("__host_version__") = qrn::hostVersion();
    // Value classes: each base before its subclasses.
    registerConstantClasses(m);
    registerEnumClasses(m);
    // FunctionDef joins here.
    registerContainerClasses(m);
    registerScalarClasses(m);
    // MetaCode joins here.
    registerSystemScalarClasses(m);
    registerTrailingValueClasses(m);
    registerExceptions(m);
}

}  // namespace vudore_vadezizi
