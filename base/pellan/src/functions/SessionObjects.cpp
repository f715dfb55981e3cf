// What a session holds and says: defs, objs, refCount, syntax, constantDesc,
// writeLog, writeLogLevel.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "FunctionHelp.h"
#include "FunctionSupport.h"
#include "Heap.h"
#include "Logger.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "Table.h"
#include "TextSupport.h"
#include "Util.h"

namespace qrn::builtin {

namespace {

// Every session-backed function reaches its session through here; the call fails when there is no
// heap or the heap has no current session.
Session* sessionOf(Call& c) {
    Session* s = c.heap ? c.heap->currentSession() : nullptr;
    if (!s) c.fail("there is no session");
    return s;
}

// The signature and description the families registered, by name (the first
// row giving one).
struct HelpText {
    // Either field stays empty when no registered row for the name supplied it.
    std::string signature, description;
};
// Built once, on first use, from every registered row; rows sharing a name fill each field
// independently from the first row that gives it, so a signature can come from one row and the
// description from a later one.
const std::map<std::string, HelpText>& helpTexts() {
    static const std::map<std::string, HelpText> table = [] {
        std::map<std::string, HelpText> m;
        for (const FunctionInfo& row : registeredFunctions()) {
            HelpText& h = m[row.name];
            if (row.signature && h.signature.empty()) h.signature = row.signature;
            if (row.description && h.description.empty()) h.description = row.description;
        }
        return m;
    }();
    return table;
}

}  // namespace

// Answers an empty string both for an unknown name and for a name whose rows gave no signature, so
// callers treat empty as "nothing registered".
std::string registeredSignature(const std::string& name) {
    auto it = helpTexts().find(name);
    return it == helpTexts().end() ? std::string() : it->second.signature;
}

std::string registeredDescription(const std::string& name) {
    auto it = helpTexts().find(name);
    return it == helpTexts().end() ? std::string() : it->second.description;
}

// Built-in functions prefer the registered signature, then the definition's own syntax text;
// user-defined functions, and built-ins with neither, get a form built from the parameters, with
// optional ones bracketed.
std::string functionSyntax(const FunctionDef& f) {
    if (!f.isUserDefined()) {
        std::string registered = registeredSignature(f.getFullName());
        if (!registered.empty()) return registered;
        if (!f.getSyntax().empty()) return f.getSyntax();
    }
    std::string out = f.getFullName() + "(";
    const std::vector<ParamSP>& params = f.getParams();
    // Without declared parameters the maximum count is shown as X1, X2, ..., those past the
    // minimum optional; e.g. min 1, max 3 gives "f(X1, [X2], [X3])".
    int shown = params.empty() ? f.getMaxParamCount() : static_cast<int>(params.size());
    for (int i = 0; i < shown; ++i) {
        std::string name = params.empty() ? "X" + std::to_string(i + 1) : params[i]->getName();
        bool optional = params.empty() ? i >= f.getMinParamCount() : params[i]->hasDefaultValue();
        if (i) out += ", ";
        out += optional ? "[" + name + "]" : name;
    }
    // The whole built text is replaced here, e.g. min 1, max 64 with no parameters gives "f(X1,
    // ..." and then ")" below; with min 0 it is "f(...".
    if (f.isVariableParamCount() || (params.empty() && f.getMaxParamCount() > 8)) {
        // Long argument lists read as "..." rather than dozens of numbered names.
        out = f.getFullName() + "(" + (f.getMinParamCount() > 0 ? "X1, " : "") + "...";
    }
    // The closing parenthesis is added once for both the built list and the "..." form.
    return out + ")";
}

namespace {

// Turns names and syntax texts into the string columns of the result tables.
ConstantSP textVector(const std::vector<std::string>& values) {
    VectorSP v = Util::createVector(DT_STRING, static_cast<INDEX>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) v->setString(static_cast<INDEX>(i), values[i]);
    return v;
}

// T picks the setter at compile time: char fills a bool column, int an int column, anything else a
// long column; type must match that setter.
template <class T>
ConstantSP numberVector(DATA_TYPE type, const std::vector<T>& values) {
    VectorSP v = Util::createVector(type, static_cast<INDEX>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        if constexpr (std::is_same_v<T, char>)
            v->setBool(static_cast<INDEX>(i), values[i]);
        else if constexpr (std::is_same_v<T, int>)
            v->setInt(static_cast<INDEX>(i), values[i]);
        else
            v->setLong(static_cast<INDEX>(i), values[i]);
    }
    return v;
}

// defs([pattern]): a table of the functions the session can call, built-in and
// its own: name, userDefined, minParamCount, maxParamCount, syntax; pattern
// filters names as like does.
ConstantSP defsFn(Call& c) {
    // A missing or null pattern becomes "%", which matches every name the way like does.
    std::string pattern = c.size() > 0 && !c[0]->isNull() ? requireText(c[0], c.name, "pattern") : "%";
    script::Interpreter* in = sessionOf(c)->getInterpreter();
    std::vector<std::string> names, syntax;
    std::vector<char> user;
    std::vector<int> minCount, maxCount;
    // Skips names whose value is not a function definition, so the five column vectors always grow
    // together and stay the same length.
    auto add = [&](const std::string& name, const ConstantSP& def, bool isUser) {
        if (def.isNull() || def->getType() != DT_FUNCTIONDEF) return;
        auto* f = static_cast<FunctionDef*>(def.get());
        names.push_back(name);
        user.push_back(isUser);
        minCount.push_back(f->getMinParamCount());
        maxCount.push_back(f->getMaxParamCount());
        syntax.push_back(functionSyntax(*f));
    };
    // binary_search below needs own in ascending order; a built-in name that the session also
    // defines is listed once, as the user's.
    std::vector<std::string> own = in->userFunctionNames();
    std::vector<std::pair<std::string, bool>> all;
    for (const std::string& n : script::FunctionRegistry::global().names())
        if (!std::binary_search(own.begin(), own.end(), n)) all.emplace_back(n, false);
    for (const std::string& n : own) all.emplace_back(n, true);
    // Sorting the pairs orders the rows by name.
    std::sort(all.begin(), all.end());
    for (const auto& [name, isUser] : all) {
        if (!likeMatch(name, pattern, false)) continue;
        if (isUser) {
            add(name, in->getFunction(name), true);
        } else {
            const script::SystemFunction* f = script::FunctionRegistry::global().find(name);
            if (f) add(name, f->def, false);
        }
    }
    // Column order here must match the order of the vectors passed with it.
    return Util::createTable({"name", "userDefined", "minParamCount", "maxParamCount", "syntax"},
                             {textVector(names), numberVector(DT_BOOL, user), numberVector(DT_INT, minCount),
                              numberVector(DT_INT, maxCount), textVector(syntax)});
}

std::string typeText(const ConstantSP& v) { return Util::getDataTypeString(v->getType()); }

// objs([shared=false]): a table of the session's variables (and, with shared,
// the shared objects): name, type, form, rows, columns, bytes, shared.
ConstantSP objsFn(Call& c) {
    // Only a non-null true first argument adds the shared objects.
    bool withShared = c.size() > 0 && !c[0]->isNull() && c[0]->getBool();
    Session* s = sessionOf(c);
    std::vector<std::string> names = s->getVariableNames();
    // Session variables come first in name order; shared objects are sorted separately and
    // appended after them.
    std::sort(names.begin(), names.end());
    std::vector<std::string> outNames, types, forms;
    std::vector<long long> rows, columns, bytes;
    std::vector<char> shared;
    // Names with no value are skipped so every column keeps the same row count.
    auto add = [&](const std::string& name, const ConstantSP& v, bool isShared) {
        if (v.isNull()) return;
        outNames.push_back(name);
        types.push_back(typeText(v));
        forms.push_back(Util::getDataFormString(v->getForm()));
        rows.push_back(v->rows());
        columns.push_back(v->columns());
        bytes.push_back(v->getAllocatedMemory());
        shared.push_back(isShared);
    };
    // Each variable is read through the session's interpreter, the same source refCount uses.
    for (const std::string& n : names) add(n, s->getInterpreter()->getVariable(n), false);
    if (withShared) {
        std::vector<std::string> sharedNames = script::SharedObjects::global().names();
        std::sort(sharedNames.begin(), sharedNames.end());
        for (const std::string& n : sharedNames) add(n, script::SharedObjects::global().get(n), true);
    }
    return Util::createTable({"name", "type", "form", "rows", "columns", "bytes", "shared"},
                             {textVector(outNames), textVector(types), textVector(forms),
                              numberVector(DT_LONG, rows), numberVector(DT_LONG, columns),
                              numberVector(DT_LONG, bytes), numberVector(DT_BOOL, shared)});
}

// refCount(name): how many holders share the object of the session's
// variable of that name (1 when only the variable holds it).
ConstantSP refCountFn(Call& c) {
    // A missing variable fails the call rather than answering 0.
    std::string name = requireText(c[0], c.name, "name");
    ConstantSP v = sessionOf(c)->getInterpreter()->getVariable(name);
    if (v.isNull()) c.fail("no variable is named " + name);
    // v here is one extra holder, so a variable whose object nothing else shares reads count 2 and
    // answers 1.
    return intScalar(v.count() - 1);  // less the reference held here
}

// syntax(func): the call form of a function value or of the function of that name.
ConstantSP syntaxFn(Call& c) {
    // A text scalar is taken as a name and looked up among the session's functions; any other
    // value must itself be a function definition.
    ConstantSP f = c[0];
    if (isText(f) && f->isScalar()) {
        std::string name = f->getString();
        f = sessionOf(c)->getInterpreter()->getFunction(name);
        if (f.isNull()) c.fail("no function is named " + name);
    }
    // Also catches a null lookup result and non-function values such as numbers or text vectors.
    if (f.isNull() || f->getType() != DT_FUNCTIONDEF) c.fail("func must be a function or a function name");
    return new String(functionSyntax(*static_cast<FunctionDef*>(f.get())));
}

// constantDesc(obj): a dictionary describing the object: form, type, rows,
// columns, size, bytes.
ConstantSP constantDescFn(Call& c) {
    const ConstantSP& x = c[0];
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
    // Given the table itself (it describes the object): its shape is read at one moment.
    LockGuard<Mutex> shape(tableLock(x.get()));
    d->set(new String("form"), new String(Util::getDataFormString(x->getForm())));
    d->set(new String("type"), new String(typeText(x)));
    d->set(new String("rows"), longScalar(x->rows()));
    d->set(new String("columns"), longScalar(x->columns()));
    // For a table, size is its row count; for other forms it is the element count.
    d->set(new String("size"), longScalar(x->isTable() ? x->rows() : x->size()));
    d->set(new String("bytes"), longScalar(x->getAllocatedMemory()));
    return d;
}

// Joins the texts of the arguments from position from onward with single spaces; with no such
// arguments the text is empty.
std::string logText(Call& c, size_t from) {
    std::string text;
    for (size_t i = from; i < c.size(); ++i) {
        if (i > from) text += ' ';
        text += c[i]->getString();
    }
    return text;
}

// The logger's level is checked first so dropped lines cost no printing; any level other than
// DEBUG, INFO or WARNING prints at ERR.
void writeAt(int level, const std::string& text) {
    if (log_inst.getLogLevel() > level) return;
    switch (level) {
        case DEBUG: log_inst.print<DEBUG>(text); break;
        case INFO: log_inst.print<INFO>(text); break;
        case WARNING: log_inst.print<WARNING>(text); break;
        default: log_inst.print<ERR>(text);
    }
}

// writeLog(x, ...): one INFO line of the engine's log holding the values' texts.
ConstantSP writeLogFn(Call& c) {
    // Every argument becomes part of the one line.
    writeAt(INFO, logText(c, 0));
    return Expression::void_;
}

// writeLogLevel(level, x, ...): the same at DEBUG, INFO, WARNING or ERROR
// (0 to 3 or the name); lines below the log's level are dropped.
ConstantSP writeLogLevelFn(Call& c) {
    // -1 marks "not yet recognised"; names must match exactly in upper case (so "info" fails), and
    // integers must be 0 to 3.
    int level = -1;
    if (isText(c[0]) && c[0]->isScalar()) {
        static const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
        std::string s = c[0]->getString();
        for (int i = 0; i < 4; ++i)
            if (s == names[i]) level = i;
    } else if (c[0]->isScalar() && c[0]->getCategory() == INTEGRAL && !c[0]->isNull()) {
        long long v = c[0]->getLong();
        if (v >= 0 && v <= 3) level = static_cast<int>(v);
    }
    if (level < 0) c.fail("level must be DEBUG, INFO, WARNING or ERROR (0 to 3)");
    // The level argument itself is left out of the written text.
    writeAt(level, logText(c, 1));
    return Expression::void_;
}

// Shortened to at most max characters, "..." ending a cut text.
std::string clip(std::string text, size_t max) {
    for (char& ch : text)
        if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    if (text.size() <= max) return text;
    return text.substr(0, max > 3 ? max - 3 : 0) + "...";
}

// snippet(obj, [maxLength=80]): a one-line preview of any object for logs and listings: a scalar's text, a
// vector's first elements, a table's size and columns, a dictionary's size and first entries.
ConstantSP snippetFn(Call& c) {
    const ConstantSP& x = c[0];
    // Shorter limits are refused because the "..." ending and the form prefixes would leave almost
    // nothing.
    long long max = c.size() > 1 && !c[1]->isNull() ? positiveInt(c[1], c.name, "maxLength") : 80;
    if (max < 8) c.fail("maxLength must be at least 8.");
    size_t limit = static_cast<size_t>(max);
    std::string text;
    if (x.isNull() || x->isNothing() || x->getType() == DT_VOID) {
        text = "NULL";
    } else if (x->isTable()) {
        auto* t = static_cast<Table*>(x.get());
        text = "table(" + std::to_string(t->rows()) + " rows: ";
        // Columns are added only while the text is under the limit; the final clip trims any
        // overshoot.
        for (int j = 0; j < t->columns() && text.size() < limit; ++j) {
            if (j) text += ", ";
            text += t->getColumnName(j) + " " + Util::getDataTypeString(t->getColumnType(j));
        }
        text += ")";
    } else if (x->isDictionary()) {
        // keys and values are read at matching positions, so entry i pairs keys[i] with values[i].
        ConstantSP keys = x->keys(), values = x->values();
        text = "dict(" + std::to_string(keys->size()) + ": ";
        for (INDEX i = 0; i < keys->size() && text.size() < limit; ++i) {
            if (i) text += ", ";
            // Each value is clipped on its own so one long value cannot exhaust the budget alone.
            text += keys->getString(i) + "->" + clip(values->get(i)->getString(), limit);
        }
        text += ")";
    } else if (x->isScalar()) {
        text = x->getString();
    } else if (x->isVector() && !x->isMatrix()) {
        text = "[";
        // Elements stop being added once the text reaches the limit; null elements show as empty
        // between commas.
        for (INDEX i = 0; i < x->size() && text.size() < limit; ++i) {
            if (i) text += ",";
            text += x->isNull(i) ? std::string() : clip(x->get(i)->getString(), limit);
        }
        text += "]";
        // An overlong list keeps the element count visible: with limit 80 and " (1000 elements)"
        // (16 characters) the list is clipped to 64 and the count added, giving exactly 80.
        if (text.size() > limit) {
            std::string count = " (" + std::to_string(x->size()) + " elements)";
            text = clip(text, limit > count.size() + 8 ? limit - count.size() : limit) + count;
        }
    } else {
        // Matrices and other forms fall back to their own text, cut by the clip below.
        text = x->getString();
    }
    // Every branch passes through this clip, so the answer never exceeds the limit.
    return new String(clip(text, limit));
}

}  // namespace

// Each entry gives the minimum and maximum argument counts, the kind and the signature shown for
// the name.
const Family sessionObjectFunctions{{
    fn<"snippet", &snippetFn>(1, 2, Kind::Scalar, "snippet(obj, [maxLength=80])"),
    fn<"defs", &defsFn>(0, 1, Kind::System, "defs([pattern])"),
    fn<"objs", &objsFn>(0, 1, Kind::System, "objs([shared])"),
    fn<"refCount", &refCountFn>(1, 1, Kind::System, "refCount(name)"),
    fn<"syntax", &syntaxFn>(1, 1, Kind::System, "syntax(func)"),
    fn<"constantDesc", &constantDescFn>(1, 1, Kind::System, "constantDesc(obj)"),
    fn<"writeLog", &writeLogFn>(1, 64, Kind::System, "writeLog(x, ...)"),
    fn<"writeLogLevel", &writeLogLevelFn>(2, 64, Kind::System, "writeLogLevel(level, x, ...)"),
}};

}  // namespace qrn::builtin
