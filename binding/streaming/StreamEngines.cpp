#include "streaming/StreamEngines.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "StreamEngine.h"
#include "Table.h"
#include "module/BindExceptions.h"
#include "values/Utf8Escape.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

const char* const ENGINE_TYPE_NAMES[] = {"StreamBroadcastEngine", "TimeSeriesEngine",   "CrossSectionalEngine",
                                         "ReactiveStateEngine",   "StreamFilterEngine", "ExtensionEngine"};

// Host texts are accepted beside the member names; "StreamFilterEngine" is
// deliberately absent (the host calls that engine "StreamFilter").
const std::unordered_map<std::string, EngineType>& engineTypeByName() {
    static const std::unordered_map<std::string, EngineType> byName{
        {"StreamBroadcastEngine", EngineType::StreamBroadcastEngine},
        {"TimeSeriesEngine", EngineType::TimeSeriesEngine},
        {"CrossSectionalEngine", EngineType::CrossSectionalEngine},
        {"ReactiveStateEngine", EngineType::ReactiveStateEngine},
        {"ReactiveStreamEngine", EngineType::ReactiveStateEngine},
        {"StreamFilter", EngineType::StreamFilterEngine},
        {"ExtensionEngine", EngineType::ExtensionEngine},
    };
    return byName;
}

// Only grows, and only while the module registers its API.
std::vector<std::pair<EngineRecogniser, EngineWrapperMaker>>& extraEngineWrappers() {
    static std::vector<std::pair<EngineRecogniser, EngineWrapperMaker>> wrappers;
    return wrappers;
}

const qrn::AbstractStreamEngine* streamEngineOf(const ConstantSP& value) {
    return dynamic_cast<const qrn::AbstractStreamEngine*>(value.get());
}

}  // namespace

std::string engineTypeName(EngineType type) {
    const int code = static_cast<int>(type);
    if (code < 0 || code >= 6) throw BindProgrammingException("Unrecongnized engine type.");
    return ENGINE_TYPE_NAMES[code];
}

EngineType engineTypeFromString(const std::string& text) {
    auto it = engineTypeByName().find(text);
    return it == engineTypeByName().end() ? EngineType::ExtensionEngine : it->second;
}

std::string PellanStreamingEngine::OperatorStr() const {
    const qrn::AbstractStreamEngine* engine = streamEngineOf(getConstant());
    std::string name = engine ? engine->getEngineName() : std::string();
    return engineTypeName(engineType()) + "(name=" + escapeInvalidUtf8(name) + ")";
}

std::string PellanStreamingEngine::OperatorRepr() const { return OperatorStr(); }

void addExtraEngineWrapper(EngineRecogniser recognise, EngineWrapperMaker make) {
    extraEngineWrappers().emplace_back(recognise, make);
}

py::object wrapStreamEngine(const ConstantSP& engine) {
    const qrn::AbstractStreamEngine* streamEngine = streamEngineOf(engine);
    if (streamEngine == nullptr) throw qrn::RuntimeException("Unsupported StreamEngine: " + engine->getString());
    // The host has none of the built-in stream-engine kinds yet, so every
    // engine goes to the recognisers.
    for (auto& [recognise, make] : extraEngineWrappers())
        if (recognise(engine)) return make(engine);
    throw qrn::RuntimeException("Unsupported StreamEngine: " + streamEngine->getEngineType());
}

void registerStreamEngines(py::module_& m) {
    py::enum_<EngineType>(m, "EngineType")
        .value("StreamBroadcastEngine", EngineType::StreamBroadcastEngine)
        .value("TimeSeriesEngine", EngineType::TimeSeriesEngine)
        .value("CrossSectionalEngine", EngineType::CrossSectionalEngine)
        .value("ReactiveStateEngine", EngineType::ReactiveStateEngine)
        .value("StreamFilterEngine", EngineType::StreamFilterEngine)
        .value("ExtensionEngine", EngineType::ExtensionEngine)
        .def_static("get_from_str", &engineTypeFromString);

    py::class_<PellanStreamingEngine, PellanTable>(m, "StreamEngine")
        .def_property_readonly("stat", &PellanStreamingEngine::stat);

    setTableWrapper(qrn::STREAMENGINE, &wrapStreamEngine);
}

}  // namespace vudore_vadezizi
