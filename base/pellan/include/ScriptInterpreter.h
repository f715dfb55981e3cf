// The script evaluator: compiles a parsed script to a tree of executable
// nodes and runs it over whole engine values.
//
// Names are resolved once, when a script is compiled: a global variable
// becomes a pointer to its cell in the variable table, a local variable of a
// function an index into the call's frame, a built-in a pointer to its entry
// and a user function a pointer to its cell (so redefining a function reaches
// code compiled before). Nothing is looked up by text while a script runs.
//
// Semantics worth knowing:
// - Assignment adopts a temporary value (the result of an operator or call)
//   that nothing else holds and copies a vector, pair or matrix held elsewhere
//   (another variable, a literal, a table's column, a matrix's labels, a
//   tuple's element), so writing into one variable never changes another or a
//   table. Scalars, which no statement changes in place, and tables,
//   dictionaries, sets and functions are shared.
// - An in-place call (a `!` built-in, a mutable parameter) changes a variable's
//   own value, or a dictionary's or tuple's member, where it is; a column of a
//   table or matrix, a literal, or a vector a built-in answered that something
//   else still holds, it changes as a copy.
// - `and` / `or` skip their right operand when the left one is a scalar that
//   already decides the result.
// - Function bodies see their parameters, the names they assign (locals), the
//   global variables and the functions. A lambda or anonymous `def` also sees
//   the locals of the function around it, copied when the lambda is made.
//   Parameters are read-only unless declared `mutable`; a mutable parameter
//   changes the caller's object.
// - obj.f(args) calls the function f with obj first when f names a user
//   function or a built-in; otherwise the member's value is called.
// - A name the session does not define may name a shared object
//   (`share value as name`).
// - The value of a script is the value of its last statement when that is an
//   expression statement, else the VOID nothing.
// - Queries (select, exec, update, delete) run over whole columns; inside a
//   query a name is the queried table's column when it has one (SqlEngine.h).
// - One Interpreter is used by one thread at a time (its session serialises);
//   function values made by a script keep what they need alive on their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Concurrent.h"
#include "Constant.h"
#include "SystemFunction.h"

namespace qrn {

class Heap;

namespace script {

// Which rows of its vector arguments a built-in's result reads, for callers that run a function over
// rows sent together (a stream engine's batch) and must know whether that equals running it over
// each key's rows.
enum class RowReading : unsigned char {
    Unknown,      // not known to be one of the two below: the whole series, later rows, a lookup
    SameRow,      // element-wise: row i of the result reads row i of each vector argument only
    EarlierRows,  // a series whose row i reads rows 0..i of its vector arguments only
};

// What a built-in's name tells: Unknown for names it does not list, so a function added later is
// neither element-wise nor a series of earlier rows until it says so.
RowReading rowReadingOf(const std::string& name);

// What a call of the built-in with argCount arguments reads: as its name tells, but for the
// functions whose arity changes it (max and min of two values are element-wise, of one an aggregate).
RowReading rowReadingOfCall(const std::string& name, size_t argCount);

// A built-in function as the evaluator knows it.
struct SystemFunction {
    std::string name;
    FunctionDefSP def;          // the function as a value
    SysFunc entry = nullptr;    // its native entry, when it has one: compiled calls go straight to it
    int minArgs = 0;
    int maxArgs = 0;
    RowReading rows = RowReading::Unknown;
};

// Process-wide table of built-in functions, by name ("sum", "append!",
// "Plugin::fn"). Entries are never removed, so pointers to them stay valid;
// register before scripts that use a name are compiled.
class FunctionRegistry {
public:
    static FunctionRegistry& global();

    // Registers under the function's full name ("module::name" or the name);
    // replaces an entry of the same name.
    void add(const FunctionDefSP& fn);
    // Registers under another name too: one function reached by two names.
    void add(const std::string& name, const FunctionDefSP& fn);
    void add(const std::string& name, SysFunc entry, int minArgs, int maxArgs, bool aggregation = false);
    const SystemFunction* find(const std::string& name) const;
    // Every registered name, sorted.
    std::vector<std::string> names() const;

private:
    FunctionRegistry() = default;
};

// Values every session reaches by name, made by `share value as name`. A
// session's own variable of the same name hides the shared one. Sharing does
// not make a value safe for concurrent writers: a shared table that sessions
// on several threads append to must guard itself.
class SharedObjects {
public:
    static SharedObjects& global();

    // Throws RuntimeException when another value is already shared under the name.
    void share(const std::string& name, const ConstantSP& value);
    // Null when nothing is shared under the name.
    ConstantSP get(const std::string& name) const;
    // False when nothing was shared under the name.
    bool remove(const std::string& name);
    std::vector<std::string> names() const;

private:
    SharedObjects() = default;
};

struct ScriptState;

// Whether a script function value may run as a copy compiled apart from the
// session that defined it (copyApart): it captures no values, takes no
// mutable parameter and reaches no variable or function of that session
// (other than itself). Call on the thread that runs that session.
bool runsApart(const ConstantSP& fn);
// A copy of such a function compiled in a state of its own over `heap`, for
// another thread's session; null for a function that is not one.
ConstantSP copyApart(const ConstantSP& fn, Heap* heap);

class Interpreter {
public:
    explicit Interpreter(Heap* heap = nullptr);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    Heap* getHeap() const;

    // Parses, compiles and runs a script. Throws ScriptSyntaxError for a
    // syntax error (nothing runs) and the host's exceptions for a failing
    // statement (the statements before it keep their effect).
    ConstantSP run(std::string_view script);
    // Whether the last script run ended with a bare variable name: its answer is then that
    // variable's own value, any other answer may be a value the session holds elsewhere too.
    bool answeredVariable() const { return answeredVariable_; }
    // Runs a meta-code value (CODE: an expression, a call or a query built by
    // "sql") against this interpreter's variables and functions.
    ConstantSP evalCode(const ConstantSP& code);
    // The table named by the from clause of a query's text (select or exec).
    ConstantSP queryTable(const std::string& query);
    // Runs a query's text (select or exec) over `table` in place of the
    // table its from clause names.
    ConstantSP runQueryOver(const std::string& query, const ConstantSP& table);

    // ---- variables ----
    void setVariable(const std::string& name, const ConstantSP& value);
    // Null when undefined.
    ConstantSP getVariable(const std::string& name) const;
    bool isDefined(const std::string& name) const;
    // False when the name was not defined.
    bool undefine(const std::string& name);
    std::vector<std::string> variableNames() const;

    // ---- functions ----
    bool hasUserFunction(const std::string& name) const;
    // Names of the functions the scripts defined (and did not undefine), sorted.
    std::vector<std::string> userFunctionNames() const;
    bool undefineFunction(const std::string& name);
    // A user function, or else a built-in, as a FUNCTIONDEF value; null when neither exists.
    ConstantSP getFunction(const std::string& name) const;
    // Calls a user function, or else a built-in, by name.
    ConstantSP callFunction(const std::string& name, std::vector<ConstantSP>& args);

    // Where `print` writes; by default nowhere.
    void setPrinter(std::function<void(const std::string&)> printer);

    // A lock that calls of this interpreter's function values take (the
    // owning session's re-entrant mutex), so that another thread calling one
    // (a callback from an engine thread) never runs alongside the session's
    // own work. Without one, callers serialise.
    void setCallLock(Mutex* lock);

private:
    std::shared_ptr<ScriptState> state_;
    bool answeredVariable_ = false;
};

// How many script function calls are running on the calling thread, each nested one counted: a
// host that calls into a script and back can tell its own callee from one a script called.
int scriptCallsRunning() noexcept;

}  // namespace script
}  // namespace qrn
