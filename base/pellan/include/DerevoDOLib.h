// Entry points of the engine runtime: start and stop, sessions, and running
// scripts and functions in a session.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"

namespace qrn {

class DerevoDOLib {
public:
    // Starts the runtime once per process; later calls do nothing until
    // finalizeRuntime. The arguments are read during the call only: each
    // "-name value" pair becomes a dynamic configuration entry. "-port n" also
    // makes the process a node: its sessions are served on 127.0.0.1:n to
    // xdb / remoteRun clients until finalizeRuntime. argc may be 0 and argv null.
    static void initializeRuntime(int argc, char** argv);
    // Stops the runtime. Sessions already made stay usable.
    static void finalizeRuntime();
    // Stops serving this process's sessions to other processes (when it is a
    // node): its connections close and their threads are joined. A process
    // that ends calls it first, before anything those threads use is torn down.
    static void stopServing();
    static bool isRuntimeStarted();

    // A new local session of the user "admin". Works whether or not the
    // runtime has started.
    static SessionSP createSession();
    // A session whose code runs as that user: a worker running what a login handed over.
    static SessionSP createSession(const std::string& user);

    // Runs the script in the session and returns its value. Errors arrive as
    // host exceptions (RuntimeException for syntax errors as well).
    static ConstantSP runScript(const SessionSP& session, const std::string& script);
    // Binds names[i] to values[i] (all or none), then runs the script; both
    // happen under the session's lock, so no other call of the session comes
    // in between.
    static ConstantSP runScriptWithVariables(const SessionSP& session, const std::string& script,
                                             const std::vector<std::string>& names,
                                             const std::vector<ConstantSP>& values);
    // Calls a function by name and returns its result.
    static ConstantSP callFunction(const SessionSP& session, const std::string& functionName,
                                   std::vector<ConstantSP>& arguments);

    // The dynamic configuration ("setDynamicConfig" and the start arguments);
    // empty when the key is not set.
    static ConstantSP getDynamicConfig(const std::string& key);
    static void setDynamicConfig(const std::string& key, const ConstantSP& value);
};

}  // namespace qrn
