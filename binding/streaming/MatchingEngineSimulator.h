// The Python face of the matching-engine simulator: one MatchingEngineSimulator
// object per simulator engine, and createMatchingEngineSimulator.
#pragma once

#include <pybind11/pybind11.h>

#include "streaming/StreamEngines.h"

namespace vudore_vadezizi {

// Holds one reference to the engine; dropping the object never drops the engine.
class PellanMatchingEngineSimulatorEngine : public PellanStreamingEngine {
public:
    using PellanStreamingEngine::PellanStreamingEngine;
    EngineType engineType() const override { return EngineType::ExtensionEngine; }
    py::dict stat() override { return py::dict(); }
};

// True when the value is the very engine object the simulator registry holds.
bool isMatchingEngineSimulator(const qrn::ConstantSP& engine);
py::object wrapMatchingEngineSimulator(const qrn::ConstantSP& engine);

// The class and the module function; adds the simulator's engine recogniser.
void registerMatchingEngineSimulator(py::module_& m);

}  // namespace vudore_vadezizi
