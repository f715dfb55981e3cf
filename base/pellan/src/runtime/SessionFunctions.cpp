// Built-in functions about sessions, the engine and its configuration.
#include <mutex>

#include "AnyVector.h"
#include "BuiltinFunctions.h"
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
#include "../functions/Registry.h"

namespace qrn {

namespace {

// Local sessions answer for this user when no session is at hand.
const char* const LOCAL_USER = "admin";

Session* sessionOf(Heap* heap) { return heap ? heap->currentSession() : nullptr; }

Session& requireSession(Heap* heap, const char* function) {
    Session* s = sessionOf(heap);
    if (!s) throw RuntimeException(std::string(function) + "() needs a session");
    return *s;
}

std::string textArgument(const ConstantSP& arg, const char* function, const char* what) {
    if (arg.isNull() || !arg->isScalar() || (arg->getType() != DT_STRING && arg->getType() != DT_SYMBOL))
        throw IllegalArgumentException(function, std::string(what) + " must be a string");
    return arg->getString();
}

int objectTypeArgument(std::vector<ConstantSP>& args, size_t index, const char* function) {
    if (args.size() <= index) return VAR;
    const ConstantSP& arg = args[index];
    if (arg.isNull() || !arg->isScalar() || arg->getCategory() != INTEGRAL)
        throw IllegalArgumentException(function, "The object type must be an integer: VAR(0), SHARED(1) or DEF(2)");
    int type = arg->getInt();
    if (type != VAR && type != SHARED && type != DEF)
        throw IllegalArgumentException(function, "The object type must be VAR(0), SHARED(1) or DEF(2)");
    return type;
}

// ---- getCurrentSessionAndUser() -> (session id, user name)

ConstantSP getCurrentSessionAndUser(Heap* heap, std::vector<ConstantSP>&) {
    Session* s = sessionOf(heap);
    std::vector<ConstantSP> items{ConstantSP(new Long(s ? s->getSessionID() : 0)),
                                  ConstantSP(new String(s ? s->getUser() : std::string(LOCAL_USER)))};
    return new AnyVector(std::move(items), false);
}

// ---- getUserAccess([user]) -> one row: userId, groups, isAdmin
// A local engine knows the administrator and the user of the calling session.

ConstantSP getUserAccess(Heap* heap, std::vector<ConstantSP>& args) {
    Session* s = sessionOf(heap);
    std::string sessionUser = s ? s->getUser() : std::string(LOCAL_USER);
    std::string user = args.empty() ? sessionUser : textArgument(args[0], "getUserAccess", "The user name");
    if (user != LOCAL_USER && user != sessionUser) throw RuntimeException("The user '" + user + "' doesn't exist");
    std::vector<ConstantSP> row{ConstantSP(new String(user)), ConstantSP(new String(std::string())),
                                ConstantSP(new Bool(user == LOCAL_USER ? 1 : 0))};
    return Util::createTable({"userId", "groups", "isAdmin"}, row);
}

// ---- isJIT() -> true: script functions have native entries that run them in the interpreter

ConstantSP isJIT(Heap*, std::vector<ConstantSP>&) { return new Bool(1); }

// ---- version() -> "major.minor.patch build"

ConstantSP version(Heap*, std::vector<ConstantSP>&) { return new String(std::string(hostVersion())); }

// ---- setDynamicConfig(key, value)

ConstantSP setDynamicConfig(Heap*, std::vector<ConstantSP>& args) {
    std::string key = textArgument(args[0], "setDynamicConfig", "The configuration key");
    DerevoDOLib::setDynamicConfig(key, args[1]);
    return Expression::void_;
}

// ---- defined(names, [objType]) -> BOOL scalar or vector

bool isNameDefined(Session* s, const std::string& name, int type) {
    if (type == SHARED) return !script::SharedObjects::global().get(name).isNull();
    if (!s) return false;
    return type == DEF ? s->isFunctionDefined(name) : s->isDefined(name);
}

ConstantSP defined(Heap* heap, std::vector<ConstantSP>& args) {
    Session* s = sessionOf(heap);
    int type = objectTypeArgument(args, 1, "defined");
    const ConstantSP& names = args[0];
    if (names.isNull() || (names->getType() != DT_STRING && names->getType() != DT_SYMBOL))
        throw IllegalArgumentException("defined", "The names must be a string scalar or vector");
    if (names->isScalar()) return new Bool(isNameDefined(s, names->getString(), type) ? 1 : 0);
    if (!names->isVector()) throw IllegalArgumentException("defined", "The names must be a string scalar or vector");
    INDEX n = names->size();
    VectorSP result = Util::createVector(DT_BOOL, n);
    for (INDEX i = 0; i < n; ++i) result->setBool(i, isNameDefined(s, names->getString(i), type) ? 1 : 0);
    return result;
}

// ---- undef(names, [objType]): variables, shared objects (SHARED) or user
// functions (DEF); missing names are ignored

ConstantSP undef(Heap* heap, std::vector<ConstantSP>& args) {
    Session& s = requireSession(heap, "undef");
    int type = objectTypeArgument(args, 1, "undef");
    const ConstantSP& names = args[0];
    if (names.isNull() || (names->getType() != DT_STRING && names->getType() != DT_SYMBOL))
        throw IllegalArgumentException("undef", "The names must be a string scalar or vector");
    if (names->isScalar()) {
        s.undefine(names->getString(), type, false);
    } else if (names->isVector()) {
        INDEX n = names->size();
        for (INDEX i = 0; i < n; ++i) s.undefine(names->getString(i), type, false);
    } else {
        throw IllegalArgumentException("undef", "The names must be a string scalar or vector");
    }
    return Expression::void_;
}

// ---- objByName(name, [sharedOnly]) -> the value bound to the name, else the
// shared object of that name; with sharedOnly true the shared object alone

ConstantSP objByName(Heap* heap, std::vector<ConstantSP>& args) {
    std::string name = textArgument(args[0], "objByName", "The name");
    if (args.size() > 1 && (args[1].isNull() || !args[1]->isScalar() || args[1]->getType() != DT_BOOL))
        throw IllegalArgumentException("objByName", "The second argument must be a boolean");
    bool sharedOnly = args.size() > 1 && args[1]->getBool() == 1;
    Session* s = sessionOf(heap);
    ConstantSP value = sharedOnly ? script::SharedObjects::global().get(name)
                       : s        ? s->getVariable(name)
                                  : script::SharedObjects::global().get(name);
    if (value.isNull()) throw RuntimeException("Can't find the object with name " + name);
    return value;
}

}  // namespace

ConstantSP OperatorImp::version(Heap* heap, const ConstantSP&, const ConstantSP&) {
    std::vector<ConstantSP> none;
    return qrn::version(heap, none);
}

ConstantSP OperatorImp::setDynamicConfig(Heap* heap, std::vector<ConstantSP>& args) {
    checkFunctionArgumentCount("setDynamicConfig", 2, 2, args.size());
    return qrn::setDynamicConfig(heap, args);
}

const builtin::Family sessionFunctions{{
    {"getCurrentSessionAndUser", &getCurrentSessionAndUser, 0, 0, builtin::Kind::System},
    {"getUserAccess", &getUserAccess, 0, 1, builtin::Kind::System},
    {"isJIT", &isJIT, 0, 0, builtin::Kind::System},
    {"version", &version, 0, 0, builtin::Kind::System},
    {"setDynamicConfig", &setDynamicConfig, 2, 2, builtin::Kind::System},
    {"defined", &defined, 1, 2, builtin::Kind::System},
    {"undef", &undef, 1, 2, builtin::Kind::System},
    {"objByName", &objByName, 1, 2, builtin::Kind::System},
}};

}  // namespace qrn
