// CatalogConnectionImpl and SchemaImpl.
#include "database/OltpCatalog.h"

namespace py = pybind11;

namespace vudore_vadezizi {

void registerCatalogClasses(py::module_&) {}

}  // namespace vudore_vadezizi
