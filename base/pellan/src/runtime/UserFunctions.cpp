// Built-ins that manage the users of a node: createUser, deleteUser,
// resetPwd and getUserList for the administrator, changePwd for anyone
// logged in. Sessions of the embedding process act as the administrator.

#include <mutex>

#include "Exceptions.h"
#include "Expression.h"
#include "Heap.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "UserStore.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "../functions/Registry.h"

namespace qrn {

namespace {

std::string sessionUser(Heap* heap) {
    Session* s = heap ? heap->currentSession() : nullptr;
    return s ? s->getUser() : std::string(remote::ADMIN_USER);
}

void requireAdmin(Heap* heap, const char* function) {
    if (sessionUser(heap) != remote::ADMIN_USER)
        throw RuntimeException(std::string(function) + "() is only for the administrator (user admin)");
}

std::string textArgument(const ConstantSP& arg, const char* function, const char* what) {
    if (arg.isNull() || !arg->isScalar() || (arg->getType() != DT_STRING && arg->getType() != DT_SYMBOL))
        throw IllegalArgumentException(function, std::string(what) + " must be a string");
    return arg->getString();
}

ConstantSP createUser(Heap* heap, std::vector<ConstantSP>& args) {
    requireAdmin(heap, "createUser");
    remote::userStore().create(textArgument(args[0], "createUser", "The user name"),
                               textArgument(args[1], "createUser", "The password"));
    return Expression::void_;
}

ConstantSP deleteUser(Heap* heap, std::vector<ConstantSP>& args) {
    requireAdmin(heap, "deleteUser");
    remote::userStore().remove(textArgument(args[0], "deleteUser", "The user name"));
    return Expression::void_;
}

ConstantSP resetPwd(Heap* heap, std::vector<ConstantSP>& args) {
    requireAdmin(heap, "resetPwd");
    remote::userStore().setPassword(textArgument(args[0], "resetPwd", "The user name"),
                                    textArgument(args[1], "resetPwd", "The password"));
    return Expression::void_;
}

// changePwd(old, new): the calling session's own user.
ConstantSP changePwd(Heap* heap, std::vector<ConstantSP>& args) {
    std::string user = sessionUser(heap);
    std::string oldPassword = textArgument(args[0], "changePwd", "The old password");
    std::string newPassword = textArgument(args[1], "changePwd", "The new password");
    if (!remote::userStore().verify(user, oldPassword)) throw RuntimeException("The old password is incorrect");
    remote::userStore().setPassword(user, newPassword);
    return Expression::void_;
}

ConstantSP getUserList(Heap* heap, std::vector<ConstantSP>&) {
    requireAdmin(heap, "getUserList");
    std::vector<std::string> names = remote::userStore().names();
    VectorSP out = Util::createVector(DT_STRING, 0, static_cast<INDEX>(names.size()));
    for (const std::string& name : names) out->append(new String(name));
    return out;
}

}  // namespace

const builtin::Family userFunctions{{
    {"createUser", &createUser, 2, 2, builtin::Kind::System},
    {"deleteUser", &deleteUser, 1, 1, builtin::Kind::System},
    {"resetPwd", &resetPwd, 2, 2, builtin::Kind::System},
    {"changePwd", &changePwd, 2, 2, builtin::Kind::System},
    {"getUserList", &getUserList, 0, 0, builtin::Kind::System},
}};

}  // namespace qrn
