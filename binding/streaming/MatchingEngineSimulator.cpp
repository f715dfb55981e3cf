#include "streaming/MatchingEngineSimulator.h"

#include <climits>
#include <string>
#include <vector>

#include "FunctionUtil.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "StreamEngine.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "module/InterpreterExit.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace plugin = qrn::MatchingEnginePlugin;
using converter::Converter;

namespace {

// Message kinds of the plugin's insertMsg.
constexpr int MARKET_DATA = 1;
constexpr int USER_ORDERS = 2;

using Args = std::vector<ConstantSP>;

const ConstantSP& engineOf(const PellanMatchingEngineSimulatorEngine& self) { return self.getConstant(); }

ConstantSP engineList() {
    Args none;
    return plugin::getEngineList(getCurrentHeap(), none);
}

// An engine operation, run without the interpreter lock: the engine may be at work on another thread
// (a backtest's feed) whose callbacks need that lock before they let go of the engine. It reads each
// table it is given at one moment, as the plugin declared (the views wait for the tables' locks).
ConstantSP unlocked(ConstantSP (*operation)(qrn::Heap*, Args&), Args& args) {
    qrn::Heap* heap = getCurrentHeap();
    ReleasedInterpreter released;
    qrn::Util::viewTablesOfPluginCall(operation, args);
    return operation(heap, args);
}

// Symbol lists and snapshots of one symbol take it as a second argument.
// Order numbers and symbol lists come back as vectors; anything else the plugin answers is
// wrapped by its own form rather than read as a vector.
py::object wrapVectorResult(const ConstantSP& result) {
    return result->getForm() == qrn::DF_VECTOR ? wrapVector(result) : wrapConstant(result);
}

Args engineAndSymbol(const PellanMatchingEngineSimulatorEngine& self, const py::object& symbol) {
    Args args{engineOf(self)};
    if (!symbol.is_none()) args.push_back(Converter::toConstant(symbol));
    return args;
}

// Symbol -> previous close, as the plugin reads it.
ConstantSP toPrevCloseDictionary(const py::object& obj) {
    return Converter::toDictionary(obj, converter::TypeSpec{qrn::DT_STRING, INT_MIN},
                                   converter::TypeSpec{qrn::DT_DOUBLE, INT_MIN}, false);
}

}  // namespace

bool isMatchingEngineSimulator(const ConstantSP& engine) {
    // By identity in the registry: engines may share a name, the name list keeps one of them.
    return !plugin::SimulatorManager::findEngine(engine).isNull();
}

py::object wrapMatchingEngineSimulator(const ConstantSP& engine) {
    return py::cast(PellanMatchingEngineSimulatorEngine(engine), py::return_value_policy::move);
}

void registerMatchingEngineSimulator(py::module_& m) {
    plugin::declareTableArguments();
    using Self = PellanMatchingEngineSimulatorEngine;
    py::class_<Self, PellanStreamingEngine>(m, "MatchingEngineSimulator",
            "A matching-engine simulator engine (docs/simulator.md): market data and user orders in, result rows out.")
        .def_property_readonly_static("engine_type", [](py::object) { return EngineType::ExtensionEngine; })
        .def_static("list",
                    [] {
                        ConstantSP engines = engineList();
                        ConstantSP names = engines->keys();
                        py::list out;
                        for (qrn::INDEX i = 0; i < names->size(); ++i) {
                            std::string name = names->getString(i);
                            ConstantSP engine = engines->getMember(names->get(i));
                            auto* streamEngine = dynamic_cast<qrn::AbstractStreamEngine*>(engine.get());
                            std::string creator = streamEngine ? streamEngine->getEngineCreator() : std::string();
                            out.append(py::make_tuple(py::str(name), EngineType::ExtensionEngine, py::str(creator)));
                        }
                        return out;
                    })
        .def_static(
            "get", [](const std::string& name) { return wrapConstant(engineList()->getMember(name)); },
            py::arg("name"))
        .def(
            "reset",
            [](const Self& self, bool cancelOrder) {
                Args args{engineOf(self), new qrn::Bool(cancelOrder ? 1 : 0)};
                unlocked(plugin::resetMatchEngine, args);
            },
            py::arg("cancel_order") = false)
        .def("drop",
             [](const Self& self) {
                 Args args{engineOf(self)};
                 unlocked(plugin::dropMatchEngine, args);
             })
        .def(
            "get_open_orders",
            [](const Self& self, const py::object& symbol) {
                Args args = engineAndSymbol(self, symbol);
                return wrapConstant(unlocked(plugin::getOpenOrders, args));
            },
            py::arg("symbol") = py::none())
        .def_property_readonly("symbol_list",
                               [](const Self& self) {
                                   Args args{engineOf(self)};
                                   return wrapVectorResult(unlocked(plugin::getSymbolList, args));
                               })
        .def(
            "insert_market",
            [](const Self& self, const py::object& msgBody) {
                Args args{engineOf(self), Converter::toConstant(msgBody), new qrn::Int(MARKET_DATA)};
                unlocked(plugin::insertMsg, args);
            },
            py::arg("msg_body"))
        .def(
            "insert_order",
            [](const Self& self, const py::object& msgBody) {
                Args args{engineOf(self), Converter::toConstant(msgBody), new qrn::Int(USER_ORDERS)};
                return wrapVectorResult(unlocked(plugin::insertMsg, args));
            },
            py::arg("msg_body"))
        .def(
            "set_limit_price",
            [](const Self& self, const py::object& data) {
                Args args{engineOf(self), Converter::toConstant(data)};
                return unlocked(plugin::setLimitPrice, args)->getBool() != 0;
            },
            py::arg("data"))
        .def(
            "set_prev_close",
            [](const Self& self, const py::object& prevClose) {
                Args args{engineOf(self), toPrevCloseDictionary(prevClose)};
                return unlocked(plugin::setPrevClose, args)->getBool() != 0;
            },
            py::arg("prev_close"))
        .def(
            "get_snapshot",
            [](const Self& self, const py::object& symbol) {
                Args args = engineAndSymbol(self, symbol);
                return wrapTable(unlocked(plugin::getSnapshotTable, args));
            },
            py::arg("symbol") = py::none());

    m.def("createMatchingEngineSimulator", [](py::args args) {
        Args values;
        values.reserve(args.size());
        for (py::handle arg : args)
            values.push_back(arg.is_none() ? converter::getVoidConstant() : Converter::toConstant(arg));
        // The engine just built is a simulator whatever its name.
        // It keeps its tables (declareTableArguments): no views.
        return wrapMatchingEngineSimulator(plugin::createMatchEngine(getCurrentHeap(), values));
    });

    addExtraEngineWrapper(&isMatchingEngineSimulator, &wrapMatchingEngineSimulator);
}

}  // namespace vudore_vadezizi
