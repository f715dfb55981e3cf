// Calling a FunctionDef from Python, and partial application.
#include <algorithm>
#include <optional>
#include <vector>

#include "BasicTable.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "StreamTable.h"
#include "Void.h"
#include "convert/Converter.h"
#include "convert/ValueAccess.h"
#include "functions/PellanFunctionDef.h"
#include "module/BindExceptions.h"
#include "module/InterpreterExit.h"
#include "module/CurrentHeap.h"
#include "values/Containers.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

// Kinds of inspect.Parameter.
enum ParameterKind { POSITIONAL_ONLY = 0, POSITIONAL_OR_KEYWORD = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3,
                     VAR_KEYWORD = 4 };

bool isDefaultPlaceholder(const ConstantSP& value) {
    if (value->getType() != qrn::DT_VOID || !value->isScalar()) return false;
    auto* v = dynamic_cast<const qrn::Void*>(value.get());
    return v != nullptr && v->isDefault();
}

[[noreturn]] void throwMissingArguments(const qrn::FunctionDef& fn, const py::object& signature,
                                        const py::object& bound) {
    py::object arguments = bound.attr("arguments");
    std::vector<std::string> missing;
    for (py::handle name : signature.attr("parameters")) {
        if (!arguments.contains(name)) missing.push_back(py::cast<std::string>(name));
    }
    std::sort(missing.begin(), missing.end());
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    throw BindProgrammingException(fn.getName() + " missing " + std::to_string(missing.size()) +
                                   " required positional arguments: " + names);
}

// Rows an append of these values brings: a table, columns, or a tuple or
// dictionary of columns.
qrn::INDEX appendedRows(const std::vector<ConstantSP>& arguments) {
    if (arguments.size() < 2 || arguments[1].isNull()) return 0;
    ConstantSP first = arguments[1];
    if (first->isTable()) return first->rows();
    if (first->isDictionary() || (first->isVector() && first->getType() == qrn::DT_ANY)) {
        if (first->size() == 0) return 0;
        first = first->isDictionary() ? first->values()->get(0) : first->get(0);
    }
    return first->isScalar() ? 1 : first->size();
}

// A small append to a stream table is cheaper than the two thread switches
// that letting go of the interpreter lock costs once a subscription worker
// waits for it, so it keeps the lock when it cannot wait on anything that
// needs it. The table's own lock is taken first, the binding's one way
// (TableHold: a script holding the table may be calling a Python function);
// the append then waits only for a keyed table's key lock, its subscriptions'
// and their workers' locks, and a log's queue lock. Their holders do short
// work under them that calls no function and takes no interpreter lock:
// handlers, table handlers and engines run on the workers after those locks
// are let go. A log that writes or syncs on the appending thread, a large
// append, or rows from another locked table (whose lock the append takes
// too) release the lock as any other call does.
bool appendMayKeepInterpreter(const qrn::FunctionDef& fn, const std::vector<ConstantSP>& arguments) {
    constexpr qrn::INDEX kMaxRowsHeld = 4096;
    if (arguments.size() < 2 || (fn.getName() != "tableInsert" && fn.getName() != "append!")) return false;
    if (dynamic_cast<const qrn::StreamTable*>(arguments[0].get()) == nullptr) return false;
    return qrn::tableLock(arguments[1].get()) == nullptr && appendedRows(arguments) <= kMaxRowsHeld;
}

// With the table's lock held: whether its appends wait on nothing that needs the interpreter lock.
bool appendsWithoutWaiting(const ConstantSP& table) {
    return static_cast<const qrn::StreamTable&>(*table).appendsWithoutWaiting();
}

// A column taken by name from a table (T["v"]) holds the rows of one moment: what a mutable
// parameter writes into it would never reach the table, so such a call is refused.
void refuseTakenColumnsForMutableParameters(const qrn::FunctionDef& fn, const py::tuple& args) {
    const auto& params = fn.getParams();
    for (size_t i = 0; i < args.size() && i < params.size(); ++i) {
        if (params[i].isNull() || params[i]->isReadOnly()) continue;
        auto* vector = dynamic_cast<const PellanVector*>(converter::engineWrapper(args[i].ptr()));
        const std::string* column = vector != nullptr ? vector->takenColumn() : nullptr;
        if (column == nullptr) continue;
        throw BindProgrammingException("The column " + *column + " taken from a table can't be given to the mutable "
                                       "parameter " + params[i]->getName() + " of " + fn.getName() +
                                       ": write into the table, as T[rows, \"" + *column + "\"] = values does.");
    }
}

}  // namespace

bool PellanFunctionDef::callDirect(const py::args& args, py::object& result) const {
    if ((directArguments_ == nullptr && directCall_ == nullptr) || getCurrentContextKind() == 1) return false;
    PythonSpan span;
    if (directCall_ != nullptr && directCall_(args, result)) return true;
    if (directArguments_ == nullptr) return false;
    qrn::FunctionDefSP fn(function());
    std::vector<ConstantSP> arguments;
    if (!directArguments_(args, arguments)) return false;
    reserveHandOver();
    ConstantSP value;
    {
        ReleasedInterpreter release;
        value = fn->call(getCurrentHeap(), arguments);
    }
    // The arguments no longer count as holders of what the call handed back.
    arguments.clear();
    result = handOver([&] {
        ownAnswer(value);
        return wrapConstant(value);
    });
    return true;
}

py::object PellanFunctionDef::call(const py::args& args, const py::kwargs& kwargs) const {
    py::object direct;
    refuseTakenColumnsForMutableParameters(*function(), args);
    if (kwargs.empty() && callDirect(args, direct)) return direct;
    // From here to the end this thread touches Python objects around engine work.
    PythonSpan span;
    qrn::FunctionDefSP fn(function());
    // Held here: binding runs Python code, which may replace the signature.
    py::object sig = signature();

    for (const auto& [alias, target] : keywordAliases_) {
        if (!kwargs.contains(alias)) continue;
        kwargs[py::str(target)] = kwargs[py::str(alias)];
        kwargs.attr("pop")(alias);
    }

    py::tuple callArgs;
    if (sig.is_none()) {
        // Without a signature keywords have no parameter to go to: refuse them
        // rather than call with fewer arguments than the caller wrote.
        if (py::len(kwargs) != 0) {
            std::string first = py::str(kwargs.begin()->first);
            throw py::type_error(fn->getName() + "() got an unexpected keyword argument '" + first + "'");
        }
        callArgs = args;
    } else {
        py::object bound = sig.attr("bind_partial")(*args, **kwargs);
        bound.attr("apply_defaults")();
        callArgs = bound.attr("args");
        if (static_cast<long long>(callArgs.size()) < fn->getMinParamCount()) throwMissingArguments(*fn, sig, bound);
    }

    refuseTakenColumnsForMutableParameters(*fn, callArgs);
    const size_t n = callArgs.size();
    qrn::Heap* heap = getCurrentHeap();
    // In meta-code mode the call is built as an expression, not run.
    const bool metaCode = getCurrentContextKind() == 1;
    std::vector<ConstantSP> arguments;
    arguments.reserve(n + (metaCode ? 1 : 0));
    if (metaCode) arguments.push_back(fn);
    size_t trailingDefaults = 0;
    for (size_t i = 0; i < n; ++i) {
        arguments.push_back(converter::Converter::toConstant(callArgs[i]));
        trailingDefaults = isDefaultPlaceholder(arguments.back()) ? trailingDefaults + 1 : 0;
    }
    // The engine fills its own defaults for a trailing run of placeholders.
    long long optional = static_cast<long long>(fn->getMaxParamCount()) - fn->getMinParamCount();
    size_t drop = std::min<long long>(static_cast<long long>(trailingDefaults), std::max(optional, 0LL));
    arguments.resize(arguments.size() - drop);

    qrn::FunctionDefSP callee = fn;
    if (metaCode) {
        callee = qrn::Util::getFuncDefFromHeap(heap, "makeCall");
        if (callee.isNull()) throw BindNotSupportedException("The engine cannot build call expressions.");
    }
    reserveHandOver();
    ConstantSP result;
    std::optional<TableHold> appended;
    if (!metaCode && appendMayKeepInterpreter(*callee, arguments)) {
        appended.emplace(arguments[0]);
        if (!appendsWithoutWaiting(arguments[0])) appended.reset();
    }
    if (appended) {
        result = callee->call(heap, arguments);
        appended.reset();
    } else {
        ReleasedInterpreter release;
        result = callee->call(heap, arguments);
    }
    arguments.clear();
    return handOver([&] {
        ownAnswer(result);
        return wrapConstant(result);
    });
}

py::object createPartial(const PellanFunctionDef& f, const py::args& args, const py::kwargs& kwargs) {
    qrn::FunctionDefSP fn(f.function());
    py::dict params(f.signature().attr("parameters"));

    const auto& aliases = f.keywordAliases();
    for (py::handle key : py::list(kwargs.attr("keys")())) {
        auto it = aliases.find(py::cast<std::string>(key));
        if (it != aliases.end()) kwargs[py::str(it->second)] = kwargs[key];
    }

    std::vector<ConstantSP> values;
    py::list kept;
    size_t used = 0;
    size_t trailingOpen = 0;
    for (auto item : params) {
        py::handle parameter = item.second;
        if (used < args.size()) {
            values.push_back(converter::Converter::toConstant(args[used++]));
            continue;
        }
        switch (py::cast<int>(parameter.attr("kind"))) {
            case POSITIONAL_ONLY:
                values.push_back(converter::getVoidConstant());
                kept.append(parameter);
                break;
            case POSITIONAL_OR_KEYWORD: {
                py::object name = parameter.attr("name");
                if (kwargs.contains(name)) {
                    values.push_back(converter::Converter::toConstant(kwargs[name]));
                    trailingOpen = 0;
                } else {
                    ++trailingOpen;
                    values.push_back(converter::getVoidConstant());
                    kept.append(parameter);
                }
                break;
            }
            case VAR_POSITIONAL: kept.append(parameter); break;
            case KEYWORD_ONLY: throw BindNotSupportedException("unsupport keyword_only param.");
            case VAR_KEYWORD: throw BindNotSupportedException("unsupport create PartialFunctionDef with **kwargs.");
            default: break;
        }
    }
    values.resize(values.size() - trailingOpen);

    qrn::FunctionDefSP partial = qrn::Util::createPartialFunction(fn, values);
    py::object signature = py::module_::import("inspect").attr("Signature")(kept);
    return py::cast(PellanFunctionDef(partial, PellanFunctionDef::KIND_PARTIAL, signature, false),
                    py::return_value_policy::move);
}

}  // namespace vudore_vadezizi
