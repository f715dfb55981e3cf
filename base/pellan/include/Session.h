// An engine session: a heap of variables and user functions, an interpreter
// that runs scripts against it, and an output that receives results.
//
// Sessions are independent of each other. One session may be used from
// several threads: its operations take the session's re-entrant mutex, so
// calls are serialised (a built-in running inside a script may call back into
// its own session on the same thread).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Concurrent.h"
#include "Constant.h"

namespace qrn {

namespace script {
class Interpreter;
}

// Object-type codes of undefine and the "defined" built-in.
enum OBJECT_TYPE { VAR = 0, SHARED = 1, DEF = 2 };

class Session {
public:
    Session();
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The self link: the first data member after the virtual-table pointer.
    // Creators that keep a session store its own address here; the session
    // only reports it.
    Session* getSelfLink() const { return selfLink_; }
    void setSelfLink(Session* self) { selfLink_ = self; }

    long long getSessionID() const { return sessionId_; }
    // Called with its id as each session ends, so that what a module keeps for
    // a session goes with it. Listeners are added once, as modules load.
    static void onSessionEnd(std::function<void(long long)> listener);
    // "admin" for local sessions (the process's own); a node's login, or the login whose code a
    // worker session runs. Kept by the heap, so it outlives the session.
    std::string getUser() const;
    void setUser(const std::string& user);

    HeapSP getHeap() const { return heap_; }
    // The output in place now; never empty (a discarding output by default).
    OutputSP getOutput() const;
    // An empty pointer puts a discarding output in place.
    void setOutput(const OutputSP& output);

    // ---- functions ----
    // A user-defined function, else a built-in, else a plugin function
    // ("Plugin::name"); empty when the name is unknown.
    FunctionDefSP getFunctionDef(const std::string& name);
    // The same lookup, telling whether the function found is a built-in (or
    // plugin) function rather than one the session's scripts defined.
    FunctionDefSP findFunctionDef(const std::string& name, bool& isBuiltin);

    // Calls the function by name. On success the result goes to the output
    // (unless the heap is muted) and the answer is true; on failure the
    // error's text is kept for getLastErrorMessage() and the answer is false.
    bool callFunction(const std::string& functionName, std::vector<ConstantSP>& arguments);
    // The same call, handing a failure's error itself to `failure` as well, for a caller that
    // passes a callback's own error on as it was raised.
    bool callFunction(const std::string& functionName, std::vector<ConstantSP>& arguments,
                      std::exception_ptr& failure);
    // Runs a script and returns its value; errors are thrown (and their text
    // kept as the last error).
    ConstantSP run(const std::string& script);
    std::string getLastErrorMessage() const;

    // ---- variables ----
    // Binds every name to its value, or none of them: false (with the reason
    // as the last error) when the lists differ in length, a name is not a
    // valid variable name or a value is empty.
    bool upload(const std::vector<std::string>& names, const std::vector<ConstantSP>& values);
    // A variable of the session, else a shared object of that name (as scripts
    // see names).
    bool isDefined(const std::string& name) const;
    // Empty when the name is not defined.
    ConstantSP getVariable(const std::string& name) const;
    // Throws RuntimeException for an invalid name.
    void setVariable(const std::string& name, const ConstantSP& value);
    // Removes the variable (objType VAR), shared object (SHARED) or user
    // function (DEF) of that name. A missing name is ignored, or reported as a RuntimeException
    // when mustExist is set. Answers whether something was removed.
    bool undefine(const std::string& name, int objType, bool mustExist);
    std::vector<std::string> getVariableNames() const;
    bool isFunctionDefined(const std::string& name) const;

    // Names that no variable binds may come from a source outside the
    // session (the tables of a store the session belongs to). The resolver
    // answers an empty pointer for names it does not know; it is consulted
    // after the variables and before the shared objects.
    using NameResolver = std::function<ConstantSP(const std::string&)>;
    void setNameResolver(NameResolver resolver);
    // The resolver's value of the name; empty when none is set or it has none.
    ConstantSP resolveName(const std::string& name) const;

    Mutex* getMutex() const { return &mutex_; }
    // The interpreter that runs the session's scripts (meta-code evaluation reaches it through the heap).
    script::Interpreter* getInterpreter() const { return interpreter_.get(); }

private:
    void recordError(const std::string& message);

    Session* selfLink_ = nullptr;
    long long sessionId_;
    HeapSP heap_;
    std::unique_ptr<script::Interpreter> interpreter_;
    mutable Mutex mutex_;
    // Guards output_ alone, so that the output may be swapped while a call runs.
    mutable Mutex outputMutex_;
    OutputSP output_;
    NameResolver resolver_;
    std::string lastError_;
};

}  // namespace qrn
