/*
 * Connects host stream engines to Python classes. The EngineType codes convert to and from names.
 * wrapStreamEngine picks a wrapper class by the engine's host type text; if no built-in class
 * matches, it tries the recognisers added through addExtraEngineWrapper. Each class's stat() finds
 * the engine's row in the host's engine statistics and turns chosen columns into a Python dict.
 * createEngine converts the Python arguments, calls the kind's creator function in the current
 * session and wraps the result. registerStreamEngines exposes the enum and classes, installs
 * wrapStreamEngine as the cast for stream-engine tables, and makes dropBuiltinStreamEngines run at
 * runtime cleanup and at interpreter exit.
 */
#include "streaming/StreamEngines.h"

#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FunctionDef.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Session.h"
#include "StreamEngine.h"
#include "Table.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "module/InterpreterExit.h"
#include "module/Runtime.h"
#include "StreamEngineManager.h"
#include "StreamEngineThreads.h"
#include "values/Utf8Escape.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

// Indexed by the EngineType code, so the order must follow the enumeration's values 0 to 5;
// engineTypeName checks the code against these six entries before indexing.
const char* const ENGINE_TYPE_NAMES[] = {"StreamBroadcastEngine", "TimeSeriesEngine",   "CrossSectionalEngine",
                                         "ReactiveStateEngine",   "StreamFilterEngine", "ExtensionEngine"};

// Host texts are accepted beside the member names; "StreamFilterEngine" is
// deliberately absent (the host calls that engine "StreamFilter").
const std::unordered_map<std::string, EngineType>& engineTypeByName() {
    // Built once, on the first call. Two host texts, "ReactiveStateEngine" and
    // "ReactiveStreamEngine", give the same code. Any text missing here is turned into
    // ExtensionEngine by engineTypeFromString.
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
    // wrapStreamEngine tries these pairs in insertion order. It does so only for engines whose
    // host type text has no entry in streamEngineWrappers.
    static std::vector<std::pair<EngineRecogniser, EngineWrapperMaker>> wrappers;
    return wrappers;
}

// A null value and a value that is not a stream engine both give nullptr. Callers use the result
// both as the engine and as the test that the value is an engine.
const qrn::AbstractStreamEngine* streamEngineOf(const ConstantSP& value) {
    return value.isNull() ? nullptr : dynamic_cast<const qrn::AbstractStreamEngine*>(value.get());
}

// The wrapper is built around the engine and handed to pybind11 with the move policy, so the new
// Python object holds its own wrapper instance.
template <class Wrapper>
py::object makeWrapper(const ConstantSP& engine) {
    return py::cast(Wrapper(engine), py::return_value_policy::move);
}

using WrapperMaker = py::object (*)(const ConstantSP&);

// Keyed by the host's engine-type text, not by EngineType member names: the reactive kind is
// "ReactiveStreamEngine" and the filter is "StreamFilter". Being listed here also decides which
// engines dropBuiltinStreamEngines removes.
const std::unordered_map<std::string, WrapperMaker>& streamEngineWrappers() {
    static const std::unordered_map<std::string, WrapperMaker> wrappers{
        {"StreamBroadcastEngine", &makeWrapper<PellanStreamBroadcastEngine>},
        {"TimeSeriesEngine", &makeWrapper<PellanTimeSeriesEngine>},
        {"CrossSectionalEngine", &makeWrapper<PellanCrossSectionalEngine>},
        {"ReactiveStreamEngine", &makeWrapper<PellanReactiveStateEngine>},
        {"StreamFilter", &makeWrapper<PellanStreamFilterEngine>},
    };
    return wrappers;
}

// Turns the host's triggeringPattern text into the spelling stat() shows. statValue reports
// "unknown" for any text not listed, e.g. an empty cell.
const std::unordered_map<std::string, std::string>& triggeringPatternAliases() {
    static const std::unordered_map<std::string, std::string> aliases{{"perBatch", "per_batch"},
                                                                      {"perRow", "per_row"},
                                                                      {"interval", "interval"},
                                                                      {"keyCount", "key_count"},
                                                                      {"dataInterval", "data_interval"}};
    return aliases;
}

// ---- statistics values ----

enum class StatKind { Text, Integer, Boolean, Value, Pattern };

// One stat entry: the key in the Python dict, the column read from the host's stat row, and how
// that cell is converted.
struct StatKey {
    const char* key;
    const char* column;
    StatKind kind;
};

// Decodes strictly, so invalid UTF-8 raises Python's UnicodeDecodeError through error_already_set
// rather than giving a lossy str.
py::object statText(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Only Integer turns a null cell into None; the other kinds convert the value as it is. Value
// keeps the host value's own type through wrapConstant.
py::object statValue(const ConstantSP& v, StatKind kind) {
    switch (kind) {
        case StatKind::Text: return statText(v->getString());
        case StatKind::Integer: return v->isNull() ? py::object(py::none()) : py::object(py::int_(v->getLong()));
        case StatKind::Boolean: return py::bool_(v->getBool() != 0);
        case StatKind::Value: return wrapConstant(v);
        case StatKind::Pattern: {
            auto it = triggeringPatternAliases().find(v->getString());
            return statText(it == triggeringPatternAliases().end() ? std::string("unknown") : it->second);
        }
    }
    // Reached only when kind holds a value outside the enumerators, since each case of the switch
    // returns.
    return py::none();
}

// The keys in order, group after group.
py::dict statDict(const ConstantSP& engine, std::initializer_list<std::span<const StatKey>> groups) {
    // getEngineStatRow throws when the engine, its type's table or its row is missing, so such an
    // engine fails the whole call instead of giving an empty dict.
    ConstantSP row = getEngineStatRow(engine);
    py::dict out;
    for (std::span<const StatKey> keys : groups)
        for (const StatKey& k : keys) {
            // A column absent from the row is replaced by the void constant before conversion, so
            // the key still appears in the result.
            ConstantSP v = row->getMember(std::string(k.column));
            if (v.isNull()) v = converter::getVoidConstant();
            // Assigning into a Python dict keeps the first position of a key. A key repeated in a
            // later group would overwrite the value but not move; the groups used below repeat
            // none.
            out[k.key] = statValue(v, k.kind);
        }
    return out;
}

constexpr StatKind TEXT = StatKind::Text;
constexpr StatKind INTEGER = StatKind::Integer;

// Every engine's stat starts with these; the ones that keep state also report their snapshots.
constexpr StatKey HEAD_KEYS[] = {{"user", "user", TEXT},
                                 {"status", "status", TEXT},
                                 {"last_err_msg", "lastErrMsg", TEXT}};
// snapshot_timestamp uses Value, so the cell keeps its host type through wrapConstant instead of
// becoming text or an integer.
constexpr StatKey SNAPSHOT_KEYS[] = {{"snapshot_dir", "snapshotDir", TEXT},
                                     {"snapshot_interval", "snapshotInterval", INTEGER},
                                     {"snapshot_msg_id", "snapshotMsgId", INTEGER},
                                     {"snapshot_timestamp", "snapshotTimestamp", StatKind::Value}};
// Used by the broadcast, time-series and reactive engines; CrossSectionalEngine lists num_rows and
// num_metrics in its own group and has no num_groups.
constexpr StatKey GROUP_KEYS[] = {{"num_groups", "numGroups", INTEGER},
                                  {"num_rows", "numRows", INTEGER},
                                  {"num_metrics", "numMetrics", INTEGER}};
constexpr StatKey METRICS_KEYS[] = {{"metrics", "metrics", TEXT}};
constexpr StatKey GARBAGE_MEMORY_KEYS[] = {{"garbage_size", "garbageSize", INTEGER},
                                           {"memory_used", "memoryUsed", INTEGER}};

}  // namespace

// An enum class can hold any int32_t value, e.g. one cast from Python, so the range check guards
// the array index.
std::string engineTypeName(EngineType type) {
    const int code = static_cast<int>(type);
    if (code < 0 || code >= 6) throw BindProgrammingException("Unrecongnized engine type.");
    return ENGINE_TYPE_NAMES[code];
}

// Looks the text up in engineTypeByName. "StreamFilter" gives StreamFilterEngine, while
// "StreamFilterEngine" and any unknown text give ExtensionEngine.
EngineType engineTypeFromString(const std::string& text) {
    auto it = engineTypeByName().find(text);
    return it == engineTypeByName().end() ? EngineType::ExtensionEngine : it->second;
}

// The kind comes from engineType(), which is the Python override for Python subclasses. The name
// goes through escapeInvalidUtf8. A value that is not a stream engine prints with an empty name,
// e.g. "TimeSeriesEngine(name=)".
std::string PellanStreamingEngine::OperatorStr() const {
    const qrn::AbstractStreamEngine* engine = streamEngineOf(getConstant());
    std::string name = engine ? engine->getEngineName() : std::string();
    return engineTypeName(engineType()) + "(name=" + escapeInvalidUtf8(name) + ")";
}

std::string PellanStreamingEngine::OperatorRepr() const { return OperatorStr(); }

// Pairs added later are tried after earlier ones, and only for engines no built-in class claims.
void addExtraEngineWrapper(EngineRecogniser recognise, EngineWrapperMaker make) {
    extraEngineWrappers().emplace_back(recognise, make);
}

// Scans the column linearly, comparing each cell's string form. The first match wins, so with
// duplicate keys the lowest row is returned, taken through OperatorImp::at with the index as an
// Int. The cast expects a table; getEngineStatRow checks isTable before calling.
ConstantSP findRowByKey(const ConstantSP& table, const std::string& column, const std::string& key) {
    ConstantSP col = static_cast<qrn::Table*>(table.get())->getColumn(column);
    const qrn::INDEX n = col->size();
    for (qrn::INDEX i = 0; i < n; ++i)
        if (col->getString(i) == key) return qrn::OperatorImp::at(table, new qrn::Int(static_cast<int>(i)));
    return converter::getVoidConstant();
}

// The host's statistics map each engine type text to a table. The engine's own type picks the
// table, then its name picks the row from the "name" column.
ConstantSP getEngineStatRow(const ConstantSP& engine) {
    const qrn::AbstractStreamEngine* e = streamEngineOf(engine);
    if (e == nullptr) throw BindProgrammingException("Engine is invalid.");
    std::vector<ConstantSP> none;
    // The host operator is called with an empty argument list; the engine's type then selects its
    // table from the result.
    ConstantSP stats = qrn::OperatorImp::getStreamEngineStat(getCurrentHeap(), none);
    ConstantSP table = stats->getMember(e->getEngineType());
    if (table.isNull() || table->isNull() || !table->isTable()) throw BindProgrammingException("Engine is invalid.");
    ConstantSP row = findRowByKey(table, "name", e->getEngineName());
    if (row.isNull() || row->isNull()) throw BindProgrammingException("Engine has no stat.");
    return row;
}

py::dict PellanStreamBroadcastEngine::stat() {
    return statDict(getConstant(), {HEAD_KEYS, GROUP_KEYS, METRICS_KEYS, SNAPSHOT_KEYS, GARBAGE_MEMORY_KEYS});
}

// WINDOW is placed between HEAD and GROUP, so the dict lists the window keys right after the head
// keys.
py::dict PellanTimeSeriesEngine::stat() {
    static constexpr StatKey WINDOW[] = {{"window_time", "windowTime", TEXT},
                                         {"step", "step", INTEGER},
                                         {"use_system_time", "useSystemTime", StatKind::Boolean}};
    return statDict(getConstant(), {HEAD_KEYS, WINDOW, GROUP_KEYS, METRICS_KEYS, SNAPSHOT_KEYS, GARBAGE_MEMORY_KEYS});
}

// This kind reports no garbage size, only memory used, after its snapshot keys.
py::dict PellanCrossSectionalEngine::stat() {
    static constexpr StatKey OWN[] = {{"num_rows", "numRows", INTEGER},
                                      {"num_metrics", "numMetrics", INTEGER},
                                      {"metrics", "metrics", TEXT},
                                      {"triggering_pattern", "triggeringPattern", StatKind::Pattern},
                                      {"triggering_interval", "triggeringInterval", INTEGER}};
    static constexpr StatKey MEMORY[] = {{"memory_used", "memoryUsed", INTEGER}};
    return statDict(getConstant(), {HEAD_KEYS, OWN, SNAPSHOT_KEYS, MEMORY});
}

py::dict PellanReactiveStateEngine::stat() {
    // This engine's table names its memory column apart from the others'.
    static constexpr StatKey MEMORY[] = {{"memory_used", "memoryInUsed", INTEGER}};
    return statDict(getConstant(), {HEAD_KEYS, GROUP_KEYS, SNAPSHOT_KEYS, MEMORY});
}

// The filter engine has no snapshot or memory keys: just the head keys, its row count and the
// filter text.
py::dict PellanStreamFilterEngine::stat() {
    static constexpr StatKey OWN[] = {{"num_rows", "numRows", INTEGER}, {"filters", "filters", TEXT}};
    return statDict(getConstant(), {HEAD_KEYS, OWN});
}

py::object createEngine(EngineType type, const py::args& args) {
    // The arguments first: one that does not convert fails before an unknown code does.
    std::vector<ConstantSP> values;
    values.reserve(args.size());
    for (const py::handle& a : args)
        values.push_back(a.is_none() ? converter::getVoidConstant() : converter::Converter::toConstant(a));
    // Names the host creator: "streamFilter" for the filter kind, otherwise "create" plus the
    // member name, e.g. TimeSeriesEngine gives "createTimeSeriesEngine" and ExtensionEngine gives
    // "createExtensionEngine".
    const std::string function =
        type == EngineType::StreamFilterEngine ? std::string("streamFilter") : "create" + engineTypeName(type);
    qrn::Session* session = getCurrentSession();
    // Without a current session nothing is looked up, and the call fails as an undefined function.
    qrn::FunctionDefSP def = session ? session->getFunctionDef(function) : qrn::FunctionDefSP();
    if (def.isNull()) throw qrn::RuntimeException("Undefined function '" + function + "'");
    ConstantSP result = def->call(getCurrentHeap(), values);
    // The creator's result must be a stream engine. Otherwise the error shows its string form, or
    // nothing for a null result.
    if (streamEngineOf(result) == nullptr)
        throw qrn::RuntimeException("Unsupported StreamEngine: " +
                                    (result.isNull() ? std::string() : result->getString()));
    // An engine whose type text has no built-in class and no recogniser still raises, inside
    // wrapStreamEngine.
    return wrapStreamEngine(result);
}

py::object wrapStreamEngine(const ConstantSP& engine) {
    const qrn::AbstractStreamEngine* streamEngine = streamEngineOf(engine);
    if (streamEngine == nullptr) throw qrn::RuntimeException("Unsupported StreamEngine: " + engine->getString());
    auto known = streamEngineWrappers().find(streamEngine->getEngineType());
    if (known != streamEngineWrappers().end()) return known->second(engine);
    // Recognisers see only engines the built-in table did not claim, so they cannot take over a
    // built-in kind.
    for (auto& [recognise, make] : extraEngineWrappers())
        if (recognise(engine)) return make(engine);
    throw qrn::RuntimeException("Unsupported StreamEngine: " + streamEngine->getEngineType());
}

void dropBuiltinStreamEngines() {
    qrn::StreamEngineManager* manager = qrn::StreamEngineManager::instance();
    // The names are read once before any removal. Only engines whose host type text is in
    // streamEngineWrappers are removed; others, such as extension engines, stay registered.
    for (const std::string& name : manager->getEngineNames()) {
        qrn::ObjectPtr<qrn::AbstractStreamEngine> engine = manager->find(name);
        if (!engine.isNull() && streamEngineWrappers().count(engine->getEngineType())) manager->remove(name);
    }
    // Their timer threads may be waiting for the interpreter lock to call a handler.
    if (PyGILState_Check()) {
        // Releasing the lock lets timer threads blocked on it run their handler and finish. If
        // this thread held the lock while waiting, those threads could not run their handlers
        // until the wait ran out.
        ReleasedInterpreter released;
        qrn::waitForStreamEngineThreads(10000);
    } else {
        // A caller that does not hold the interpreter lock simply waits.
        qrn::waitForStreamEngineThreads(10000);
    }
}

namespace {

// Lets Python classes derive from StreamEngine: the engine's kind and its
// statistics come from the Python methods of the same native names.
class PyPellanStreamingEngine : public PellanStreamingEngine {
public:
    using PellanStreamingEngine::PellanStreamingEngine;
    EngineType engineType() const override {
        // The macro takes the interpreter lock and calls the Python method "engineType". If the
        // subclass does not define it, the call raises.
        PYBIND11_OVERRIDE_PURE_NAME(EngineType, PellanStreamingEngine, "engineType", engineType);
    }
    py::dict stat() override { PYBIND11_OVERRIDE_PURE_NAME(py::dict, PellanStreamingEngine, "stat", stat); }
};

}  // namespace

void registerStreamEngines(py::module_& m) {
    // The engine type is positional and all further arguments arrive unconverted in py::args for
    // createEngine.
    m.def("_create_engine", &createEngine, py::arg("engine_type"), py::pos_only());
    // Engines with timer threads stop with the runtime, and at interpreter exit.
    addRuntimeCleanupCallback(&dropBuiltinStreamEngines);
    atInterpreterExit(&dropBuiltinStreamEngines);

    py::enum_<EngineType>(m, "EngineType")
        .value("StreamBroadcastEngine", EngineType::StreamBroadcastEngine)
        .value("TimeSeriesEngine", EngineType::TimeSeriesEngine)
        .value("CrossSectionalEngine", EngineType::CrossSectionalEngine)
        .value("ReactiveStateEngine", EngineType::ReactiveStateEngine)
        .value("StreamFilterEngine", EngineType::StreamFilterEngine)
        .value("ExtensionEngine", EngineType::ExtensionEngine)
        .def_static("get_from_str", &engineTypeFromString, py::arg("text"), py::pos_only());

    // PyPellanStreamingEngine acts as the trampoline, so Python subclasses can supply engineType
    // and stat. PellanTable as the base makes each engine usable wherever a table is.
    py::class_<PellanStreamingEngine, PyPellanStreamingEngine, PellanTable>(m, "StreamEngine",
            "A stream engine: a table that computes its outputs as rows are appended to it.")
        .def_property_readonly("stat", &PellanStreamingEngine::stat);

    py::class_<PellanStreamBroadcastEngine, PellanStreamingEngine>(m, "StreamBroadcastEngine",
            "A stream engine that appends each input row to several output tables.")
        .def_property_readonly_static("engine_type", [](py::object) { return EngineType::StreamBroadcastEngine; });
    py::class_<PellanTimeSeriesEngine, PellanStreamingEngine>(m, "TimeSeriesEngine",
            "A stream engine of aggregates over time windows per key.")
        .def_property_readonly_static("engine_type", [](py::object) { return EngineType::TimeSeriesEngine; });
    py::class_<PellanCrossSectionalEngine, PellanStreamingEngine>(m, "CrossSectionalEngine",
            "A stream engine of aggregates over the latest row of every key.")
        .def_property_readonly_static("engine_type", [](py::object) { return EngineType::CrossSectionalEngine; });
    py::class_<PellanReactiveStateEngine, PellanStreamingEngine>(m, "ReactiveStateEngine",
            "A stream engine of per-key state: one output row per input row, computed on append.")
        .def_property_readonly_static("engine_type", [](py::object) { return EngineType::ReactiveStateEngine; });
    py::class_<PellanStreamFilterEngine, PellanStreamingEngine>(m, "StreamFilterEngine",
            "A stream engine that routes input rows by conditions to output tables.")
        .def_property_readonly_static("engine_type", [](py::object) { return EngineType::StreamFilterEngine; });

    // From now on, each host table of type STREAMENGINE that reaches Python becomes the class
    // wrapStreamEngine picks.
    setTableWrapper(qrn::STREAMENGINE, &wrapStreamEngine);
}

}  // namespace vudore_vadezizi
