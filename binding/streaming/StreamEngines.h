// Stream engines in Python: the EngineType enumeration, the StreamEngine base
// class and the cast that gives every host stream engine its Python class.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "values/Containers.h"

namespace vudore_vadezizi {

enum class EngineType : int32_t {
    StreamBroadcastEngine = 0,
    TimeSeriesEngine = 1,
    CrossSectionalEngine = 2,
    ReactiveStateEngine = 3,
    StreamFilterEngine = 4,
    ExtensionEngine = 5,
};

// The member name; BindProgrammingException "Unrecongnized engine type."
// for a code outside the enumeration.
std::string engineTypeName(EngineType type);
// The code of a member name or host engine-type text; ExtensionEngine for
// any text it does not know.
EngineType engineTypeFromString(const std::string& text);

// A host stream engine seen from Python. Prints as "<member>(name=<engine>)".
class PellanStreamingEngine : public PellanTable {
public:
    using PellanTable::PellanTable;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    virtual EngineType engineType() const = 0;
    // A new dictionary of the engine's statistics.
    virtual py::dict stat() = 0;
};

// The five built-in kinds; engine_type is the class's member whatever it wraps.
class PellanStreamBroadcastEngine : public PellanStreamingEngine {
public:
    using PellanStreamingEngine::PellanStreamingEngine;
    EngineType engineType() const override { return EngineType::StreamBroadcastEngine; }
    py::dict stat() override;
};

class PellanTimeSeriesEngine : public PellanStreamingEngine {
public:
    using PellanStreamingEngine::PellanStreamingEngine;
    EngineType engineType() const override { return EngineType::TimeSeriesEngine; }
    py::dict stat() override;
};

class PellanCrossSectionalEngine : public PellanStreamingEngine {
public:
    using PellanStreamingEngine::PellanStreamingEngine;
    EngineType engineType() const override { return EngineType::CrossSectionalEngine; }
    py::dict stat() override;
};

class PellanReactiveStateEngine : public PellanStreamingEngine {
public:
    using PellanStreamingEngine::PellanStreamingEngine;
    EngineType engineType() const override { return EngineType::ReactiveStateEngine; }
    py::dict stat() override;
};

class PellanStreamFilterEngine : public PellanStreamingEngine {
public:
    using PellanStreamingEngine::PellanStreamingEngine;
    EngineType engineType() const override { return EngineType::StreamFilterEngine; }
    py::dict stat() override;
};

// The engine's row of the host's statistics, as a host dictionary.
// ProgrammingError "Engine is invalid." when its kind has no table there,
// "Engine has no stat." when its name is missing.
qrn::ConstantSP getEngineStatRow(const qrn::ConstantSP& engine);
// The row (a host dictionary) of the table whose string column holds the key,
// or the void placeholder.
qrn::ConstantSP findRowByKey(const qrn::ConstantSP& table, const std::string& column, const std::string& key);

// Engines without a built-in class are offered to these pairs in the order
// they were added; the first recogniser that answers yes makes the object.
using EngineRecogniser = bool (*)(const qrn::ConstantSP& engine);
using EngineWrapperMaker = py::object (*)(const qrn::ConstantSP& engine);
void addExtraEngineWrapper(EngineRecogniser recognise, EngineWrapperMaker make);

// The Python object of a host stream engine (table type 19). RuntimeError
// "Unsupported StreamEngine: <type>" when no class takes it.
py::object wrapStreamEngine(const qrn::ConstantSP& engine);

// Drops every engine of the five built-in kinds (pn_uninit and interpreter exit).
void dropBuiltinStreamEngines();

// _create_engine(type, *args): calls the kind's creator in the current session.
py::object createEngine(EngineType type, const py::args& args);

// _create_engine, EngineType, StreamEngine and its kinds; installs the stream-engine table cast.
void registerStreamEngines(py::module_& m);

}  // namespace vudore_vadezizi
