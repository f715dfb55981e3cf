// Start and stop of the engine runtime in this process, and the
// process-wide state behind them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vudore_vadezizi {

// Throws BindInterfaceException "Please initialize DerevoDO runtime first"
// unless pn_init has started the runtime.
void checkRuntimeInitialized();
bool isRuntimeStarted();

// Run by pn_uninit, in order, while the runtime is still started. Registrars
// append during import; entries are never removed.
void addRuntimeCleanupCallback(std::function<void()> callback);

// The node name topic operations use when given none (set by pn_info).
const std::string& getDefaultNodeName();

// Binds the built-in function objects in the calling thread's session; set
// by the built-in functions' registrar, run by every pn_init.
void setBuiltinFunctionBinder(void (*bind)());
// Empties the Python signature slot of every bound built-in; run by pn_uninit.
void setBuiltinFunctionUnbinder(void (*unbind)());

// The conversions' cache of Python objects: pyobjs_init builds it when none
// exists, pn_uninit releases it; set by the conversions' registration.
void setPyObjsCache(void (*build)(), void (*release)());

void pyobjsInit();
void pnInit(const std::vector<std::string>& args);
void pnUninit();
void pnInfo(const std::string& host, int port, const std::string& nodeName);

}  // namespace vudore_vadezizi
