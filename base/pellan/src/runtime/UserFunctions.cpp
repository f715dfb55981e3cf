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

using builtin::Call;

// Every permission check in this file compares against this name, so how the heap reports its
// acting user decides who counts as the administrator.
std::string sessionUser(Heap* heap) { return actingUser(heap); }

// Runs before any argument is read or the store is touched, so a caller who is not the
// administrator gets this error even when the arguments are also wrong.
void requireAdmin(const Call& c) {
    if (sessionUser(c.heap) != remote::ADMIN_USER)
        throw RuntimeException(std::string(c.name) + "() is only for the administrator (user admin)");
}

// Accepts only a STRING or SYMBOL scalar. A null, a vector or any other type goes to c.fail with a
// message built from `what`, for example "The user name must be a string".
std::string textArgument(const Call& c, size_t i, const char* what) {
    const ConstantSP& arg = c[i];
    if (arg.isNull() || !arg->isScalar() || (arg->getType() != DT_STRING && arg->getType() != DT_SYMBOL))
        c.fail(std::string(what) + " must be a string");
    return arg->getString();
}

ConstantSP createUser(Call& c) {
    requireAdmin(c);
    // Only the argument types are checked here; UserStore::create applies the name and password
    // rules and rejects a duplicate user.
    remote::userStore().create(textArgument(c, 0, "The user name"), textArgument(c, 1, "The password"));
    return Expression::void_;
}

ConstantSP deleteUser(Call& c) {
    requireAdmin(c);
    remote::userStore().remove(textArgument(c, 0, "The user name"));
    return Expression::void_;
}

ConstantSP resetPwd(Call& c) {
    requireAdmin(c);
    remote::userStore().setPassword(textArgument(c, 0, "The user name"), textArgument(c, 1, "The password"));
    return Expression::void_;
}

// changePwd(old, new): the calling session's own user.
ConstantSP changePwd(Call& c) {
    // No administrator check: the user is always the session's own, so a session can change only
    // its own password.
    std::string user = sessionUser(c.heap);
    std::string oldPassword = textArgument(c, 0, "The old password");
    std::string newPassword = textArgument(c, 1, "The new password");
    // verify answers false when the store is not open, so on a process without a node this reports
    // an incorrect old password.
    if (!remote::userStore().verify(user, oldPassword)) throw RuntimeException("The old password is incorrect");
    remote::userStore().setPassword(user, newPassword);
    return Expression::void_;
}

ConstantSP getUserList(Call& c) {
    requireAdmin(c);
    std::vector<std::string> names = remote::userStore().names();
    // Starts at size 0 with capacity for every name; appending keeps the store's order, which is
    // the name order of its map.
    VectorSP out = Util::createVector(DT_STRING, 0, static_cast<INDEX>(names.size()));
    for (const std::string& name : names) out->append(new String(name));
    return out;
}

}  // namespace

// The two numbers are the minimum and maximum argument counts, so createUser takes exactly two
// arguments and getUserList takes none.
const builtin::Family userFunctions{{
    builtin::fn<"createUser", &createUser>(2, 2, builtin::Kind::System, "createUser(userId, password)"),
    builtin::fn<"deleteUser", &deleteUser>(1, 1, builtin::Kind::System, "deleteUser(userId)"),
    builtin::fn<"resetPwd", &resetPwd>(2, 2, builtin::Kind::System, "resetPwd(userId, newPassword)"),
    builtin::fn<"changePwd", &changePwd>(2, 2, builtin::Kind::System, "changePwd(oldPassword, newPassword)"),
    builtin::fn<"getUserList", &getUserList>(0, 0, builtin::Kind::System, "getUserList()"),
}};

}  // namespace qrn
