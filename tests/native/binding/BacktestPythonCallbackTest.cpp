// Python callables as strategy callbacks: the interpreted caller calls them
// like script functions (due timers before every call); the JIT caller refuses
// them, since they have no native entry.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "functions/PellanFunctionDef.h"
#include "module/Registration.h"
#include "module/Runtime.h"

namespace py = pybind11;
using namespace qrn;
using namespace qrn::BacktestPlugin;

// The embedded module registers the package's bindings, so the test can import it and build
// wrappers through its FunctionDef class.
PYBIND11_EMBEDDED_MODULE(_backtest_callback_test, m) { vudore_vadezizi::registerModule(m); }

namespace {

// Unwraps a wrapper made by the module's FunctionDef class into the engine FunctionDef it holds as
// its constant; the cast throws if the object is not such a wrapper.
FunctionDefSP engineFunction(const py::object& wrapper) {
    return wrapper.cast<vudore_vadezizi::PellanFunctionDef&>().getConstant().getAs<FunctionDef>();
}

TEST(BacktestPythonCallback, InterpretedCallerCallsPythonCallables) {
    py::scoped_interpreter python;
    py::module_ m = py::module_::import("_backtest_callback_test");
    vudore_vadezizi::pnInit({});
    {
        py::dict scope;
        py::exec(R"(
log = []
def snap(ctx, msg, ind):
    log.append("snap:" + str(msg))
def timer(ctx, msg, ind):
    log.append("timer:" + str(msg))
)",
                 scope);
        py::object snap = m.attr("FunctionDef")(scope["snap"], "snap");
        py::object timer = m.attr("FunctionDef")(scope["timer"], "timer");

        SessionSP session = DerevoDOLib::createSession();
        Heap* heap = session->getHeap().get();
        int engineTag = 0;
        auto* engine = reinterpret_cast<BacktestEngine*>(&engineTag);
        UserPolicyInterpreter policy(engine, false);
        DictionarySP ctx = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        CallbackMap callbacks{{ON_SNAPSHOT, engineFunction(snap)}};
        policy.setCallbacks(callbacks, ctx);
        long long day = 19000;
        // The snapshot below is stamped 19000 * 86400000 + 34200001, one millisecond past this
        // timer's time on day 19000, so the timer is due when onSnapshot runs.
        policy.onTimeData.schedule[static_cast<int>(day)].push_back(OnTimeInfo{true, 34200000, engineFunction(timer)});
        std::vector<std::string> symbols{"A", "B", "C"};
        VectorSP symbolColumn = Util::createVector(DT_STRING, 3, 3);
        for (int i = 0; i < 3; ++i) symbolColumn->setString(i, QuorinString(symbols[i]));
        policy.prepareTable(heap, Util::createTable({"symbol"}, {symbolColumn}), false);
        // Rows 0 to 2 are selected, so each of the three symbols gets its own timer and snapshot
        // call.
        policy.selectRows(Util::createIndexVector(0, 3), ConstantSP(), false, SNAPSHOT_INDICATOR);
        SnapshotMsgDict messages;
        for (const std::string& s : symbols) {
            messages.messages.push_back(new String(s));
            messages.symbols.push_back(s);
        }
        messages.count = 3;
        {
            // onSnapshot runs without the interpreter lock held, so the calls into Python must
            // work from a thread that does not hold it.
            py::gil_scoped_release released;
            policy.onSnapshot(heap, &messages, true, day * 86400000LL + 34200001);
        }
        std::vector<std::string> log;
        for (py::handle entry : scope["log"]) log.push_back(entry.cast<std::string>());
        // The due timer runs for every symbol of the step before the step's onSnapshot calls.
        EXPECT_EQ(log, (std::vector<std::string>{"timer:A", "timer:B", "timer:C", "snap:A", "snap:B", "snap:C"}));

        UserPolicyJIT jit(engine);
        CallbackMap jitCallbacks;
        // All eight callback slots are filled, empty except onSnapshot, so the error checked below
        // is the one naming the Python callable.
        for (int k = 0; k < 8; ++k) jitCallbacks[static_cast<UserCallbackType>(k)] = FunctionDefSP();
        jitCallbacks[ON_SNAPSHOT] = engineFunction(snap);
        try {
            jit.setCallbacks(jitCallbacks, ConstantSP());
            // Reached only if setCallbacks returns without throwing.
            ADD_FAILURE() << "a Python callable has no JIT entry";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "compile function onSnapshot fail, reason: snap is not a function that have a JIT-compatible "
                      "implementation or can be JIT-compiled.");
        }
    }
    // Runs after the inner block, so the wrappers, session and policies built there are gone
    // before the runtime stops.
    vudore_vadezizi::pnUninit();
}

}  // namespace
