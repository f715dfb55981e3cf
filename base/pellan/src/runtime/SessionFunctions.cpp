// Built-in functions about sessions, the engine and its configuration.
#include <mutex>

#include "AnyVector.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Expression.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "RemoteNode.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "Table.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "Version.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"

namespace qrn {

namespace {

using builtin::Call;

// The administrator: the user of the process's own sessions.
const char* const LOCAL_USER = "admin";

// A null heap or an orphaned one both yield no session.
Session* sessionOf(Heap* heap) { return heap ? heap->currentSession() : nullptr; }

// For built-ins that cannot work without a session; the error names the calling function.
Session& requireSession(Heap* heap, const char* function) {
    Session* s = sessionOf(heap);
    if (!s) throw RuntimeException(std::string(function) + "() needs a session");
    return *s;
}

// Accepts only a string or symbol scalar; anything else fails, naming what the argument was for.
std::string sessionTextArgument(const ConstantSP& arg, const char* function, const char* what) {
    if (arg.isNull() || !arg->isScalar() || (arg->getType() != DT_STRING && arg->getType() != DT_SYMBOL))
        builtin::fail(function, std::string(what) + " must be a string");
    return arg->getString();
}

// A missing argument at index means VAR; a present one must be an integral scalar equal to VAR,
// SHARED or DEF.
int objectTypeArgument(std::vector<ConstantSP>& args, size_t index, const char* function) {
    if (args.size() <= index) return VAR;
    const ConstantSP& arg = args[index];
    if (arg.isNull() || !arg->isScalar() || arg->getCategory() != INTEGRAL)
        builtin::fail(function, "The object type must be an integer: VAR(0), SHARED(1) or DEF(2)");
    int type = arg->getInt();
    if (type != VAR && type != SHARED && type != DEF)
        builtin::fail(function, "The object type must be VAR(0), SHARED(1) or DEF(2)");
    return type;
}

// ---- getCurrentSessionAndUser() -> (session id, user name)

ConstantSP getCurrentSessionAndUser(Call& c) {
    // With no session the id reported is 0; the user is the acting user, which may differ from the
    // session's own.
    Session* s = sessionOf(c.heap);
    std::vector<ConstantSP> items{ConstantSP(new Long(s ? s->getSessionID() : 0)),
                                  ConstantSP(new String(actingUser(c.heap)))};
    return new AnyVector(std::move(items), false);
}

// ---- getUserAccess([user]) -> one row: userId, groups, isAdmin
// A local engine knows the administrator and the user of the calling session.

ConstantSP getUserAccess(Call& c) {
    // Only two users exist here: admin and whoever the caller acts as; any other name is refused.
    std::string sessionUser = actingUser(c.heap);
    std::string user = c.args.empty() ? sessionUser : sessionTextArgument(c[0], c.name, "The user name");
    if (user != LOCAL_USER && user != sessionUser) throw RuntimeException("The user '" + user + "' doesn't exist");
    // Groups are always empty, and isAdmin is true only for admin.
    std::vector<ConstantSP> row{ConstantSP(new String(user)), ConstantSP(new String(std::string())),
                                ConstantSP(new Bool(user == LOCAL_USER ? 1 : 0))};
    return Util::createTable({"userId", "groups", "isAdmin"}, row);
}

// ---- isJIT() -> true: script functions have native entries that run them in the interpreter

ConstantSP isJIT(Call& c) { return new Bool(1); }

// ---- version() -> "major.minor.patch build"

ConstantSP version(Call& c) { return new String(std::string(hostVersion())); }

// ---- setDynamicConfig(key, value)

ConstantSP setDynamicConfig(Call& c) {
    // The key must be a string or symbol scalar; the value is passed on unchecked.
    std::string key = sessionTextArgument(c[0], c.name, "The configuration key");
    // The folders the node writes, and so those a login's files are confined to, are the administrator's to choose.
    if ((key == "dataDir" || key == "volumes" || key == "persistenceDir" || key == "coldVolumes") && !actsAsAdmin(c.heap))
        throw RuntimeException(std::string(c.name) + "() of " + key + " is only for the administrator (user admin)");
    // Reached for any other key by any user, and for the four folder keys only when acting as
    // admin.
    DerevoDOLib::setDynamicConfig(key, c[1]);
    return Expression::void_;
}

// ---- defined(names, [objType]) -> BOOL scalar or vector

bool isNameDefined(Session* s, const std::string& name, int type) {
    // Shared objects need no session, so a SHARED check works even without one; without a session
    // VAR and DEF names are never defined.
    if (type == SHARED) return !script::SharedObjects::global().get(name).isNull();
    if (!s) return false;
    return type == DEF ? s->isFunctionDefined(name) : s->isDefined(name);
}

ConstantSP defined(Call& c) {
    Session* s = sessionOf(c.heap);
    int type = objectTypeArgument(c.args, 1, c.name);
    const ConstantSP& names = c[0];
    // Checked before the scalar/vector split, so a non-string vector fails here too.
    if (names.isNull() || (names->getType() != DT_STRING && names->getType() != DT_SYMBOL))
        c.fail("The names must be a string scalar or vector");
    // A scalar name yields a BOOL scalar, a vector a BOOL vector of the same length, element by
    // element.
    if (names->isScalar()) return new Bool(isNameDefined(s, names->getString(), type) ? 1 : 0);
    if (!names->isVector()) c.fail("The names must be a string scalar or vector");
    INDEX n = names->size();
    VectorSP result = Util::createVector(DT_BOOL, n);
    for (INDEX i = 0; i < n; ++i) result->setBool(i, isNameDefined(s, names->getString(i), type) ? 1 : 0);
    return result;
}

// ---- undef(names, [objType]): variables, shared objects (SHARED) or user
// functions (DEF); missing names are ignored

ConstantSP undef(Call& c) {
    // Unlike defined, undef fails outright without a session, even for SHARED.
    Session& s = requireSession(c.heap, c.name);
    int type = objectTypeArgument(c.args, 1, c.name);
    const ConstantSP& names = c[0];
    if (names.isNull() || (names->getType() != DT_STRING && names->getType() != DT_SYMBOL))
        c.fail("The names must be a string scalar or vector");
    if (names->isScalar()) {
        // mustExist is false, so a name that is not defined is skipped silently.
        s.undefine(names->getString(), type, false);
    } else if (names->isVector()) {
        INDEX n = names->size();
        for (INDEX i = 0; i < n; ++i) s.undefine(names->getString(i), type, false);
    } else {
        c.fail("The names must be a string scalar or vector");
    }
    return Expression::void_;
}

// ---- objByName(name, [sharedOnly]) -> the value bound to the name, else the
// shared object of that name; with sharedOnly true the shared object alone

ConstantSP objByName(Call& c) {
    std::string name = sessionTextArgument(c[0], c.name, "The name");
    // The second argument, when given, must be a BOOL scalar.
    if (c.size() > 1 && (c[1].isNull() || !c[1]->isScalar() || c[1]->getType() != DT_BOOL))
        c.fail("The second argument must be a boolean");
    bool sharedOnly = c.size() > 1 && c[1]->getBool() == 1;
    Session* s = sessionOf(c.heap);
    // Without a session the lookup falls back to shared objects alone; with one, getVariable also
    // tries the resolver and shared objects.
    ConstantSP value = sharedOnly ? script::SharedObjects::global().get(name)
                       : s        ? s->getVariable(name)
                                  : script::SharedObjects::global().get(name);
    // A name bound nowhere fails instead of returning an empty value.
    if (value.isNull()) throw RuntimeException("Can't find the object with name " + name);
    return value;
}

}  // namespace

// Adapts the operator entry to the Call-based built-in; its two arguments are ignored.
ConstantSP OperatorImp::version(Heap* heap, const ConstantSP&, const ConstantSP&) {
    std::vector<ConstantSP> none;
    Call c{heap, none, "version"};
    return qrn::version(c);
}

ConstantSP OperatorImp::setDynamicConfig(Heap* heap, std::vector<ConstantSP>& args) {
    // Checked here because this path bypasses the registry's own count check, and setDynamicConfig
    // reads c[1].
    checkFunctionArgumentCount("setDynamicConfig", 2, 2, args.size());
    Call c{heap, args, "setDynamicConfig"};
    return qrn::setDynamicConfig(c);
}

// Each entry gives the name, the implementation, the least and most argument counts, the kind and
// the signature text.
const builtin::Family sessionFunctions{{
    builtin::fn<"getCurrentSessionAndUser", &getCurrentSessionAndUser>(0, 0, builtin::Kind::System,
                                                                       "getCurrentSessionAndUser()"),
    builtin::fn<"getUserAccess", &getUserAccess>(0, 1, builtin::Kind::System, "getUserAccess([userId])"),
    builtin::fn<"isJIT", &isJIT>(0, 0, builtin::Kind::System, "isJIT()"),
    builtin::fn<"version", &version>(0, 0, builtin::Kind::System, "version()"),
    builtin::fn<"setDynamicConfig", &setDynamicConfig>(2, 2, builtin::Kind::System, "setDynamicConfig(key, value)"),
    builtin::fn<"defined", &defined>(1, 2, builtin::Kind::System, "defined(names, [type])"),
    builtin::fn<"undef", &undef>(1, 2, builtin::Kind::System, "undef(names, [type])"),
    builtin::fn<"objByName", &objByName>(1, 2, builtin::Kind::System, "objByName(name, [sharedOnly=false])"),
}};

}  // namespace qrn
