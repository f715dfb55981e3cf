#include "module/Registration.h"

#include "Version.h"
#include "convert/ModuleFunctions.h"
#include "database/OltpCatalog.h"
#include "database/Serialization.h"
#include "functions/FunctionRegistration.h"
#include "module/BindExceptions.h"
#include "module/ContextStack.h"
#include "module/InterpreterExit.h"
#include "module/ModuleFunctions.h"
#include "streaming/Backtest.h"
#include "streaming/MatchingEngineSimulator.h"
#include "streaming/StreamEngines.h"
#include "streaming/StreamTables.h"
#include "values/ValueClasses.h"

namespace py = pybind11;

namespace vudore_vadezizi {

void registerModule(py::module_& m) {
    // Later registrars join here in the module's registration order.
    m.attr("__host_version__") = qrn::hostVersion();
    registerRuntimeAndSessionFunctions(m);
    registerSessionClasses(m);
    // Value classes: each base before its subclasses.
    registerConstantClasses(m);
    registerEnumClasses(m);
    registerFunctionDefClass(m);
    registerContainerClasses(m);
    registerScalarClasses(m);
    // MetaCode joins here.
    registerSystemScalarClasses(m);
    registerTrailingValueClasses(m);
    sharePlainMethods(m);
    registerCreatePartial(m);
    converter::registerConversionFunctions(m);
    registerServerInfoFunctions(m);
    registerBuiltinFunctionAttributes(m);
    registerExceptions(m);
    installInterpreterExitHook(m);
    registerSerialization(m);
    registerFunctionQueries(m);
    registerEnums(m);
    registerOltpCatalog(m);
    registerStreamTables(m);
    registerStreamEngines(m);
    registerPluginInfoFunctions(m);
    registerBacktestPluginFunctions(m);
    registerMatchingEngineSimulator(m);

    // The main thread's default session goes while Python still runs, so that
    // engine values holding Python objects are released with the lock held.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { ContextStack::releaseCurrentThread(); }));
}

}  // namespace vudore_vadezizi
