/*
 * Keeps a class's attributes and methods in one name table whose integer codes double as slots.
 * Codes below METHOD_CODE_BASE index attributes, and codes from METHOD_CODE_BASE up index methods
 * offset by that base. QuorinClass adds attributes and copies a parent's attributes first, so
 * inherited ones keep the parent's indices. OOInstance pairs an object with its class.
 */
#include "OOClass.h"

namespace qrn {

std::atomic<int> QuorinClass::clsIdCnt_{0};

OOClass::OOClass(const std::string& module, const std::string& name)
    : Constant(DF_SCALAR, DT_OBJECT, SYSTEM), module_(module), name_(name) {}

OOClass::~OOClass() = default;

bool OOClass::findMember(const std::string& name, int& code) const {
    auto it = members_.find(name);
    if (it == members_.end()) return false;
    code = it->second;
    return true;
}

int OOClass::addMethod(const std::string& name, const FunctionDefSP& method) {
    int code;
    // A name that already holds a method keeps its code and only its slot is replaced. A new name,
    // or one held by an attribute, gets the next slot, and the table then maps the name to it:
    // with two methods at codes B and B + 1, re-adding the first reuses B.
    if (findMember(name, code) && code >= METHOD_CODE_BASE) {
        methods_[code - METHOD_CODE_BASE] = method;
        return code;
    }
    code = METHOD_CODE_BASE + static_cast<int>(methods_.size());
    methods_.push_back(method);
    members_[name] = code;
    return code;
}

FunctionDefSP OOClass::getMethodByCode(int code) const {
    size_t slot = static_cast<size_t>(code) - METHOD_CODE_BASE;
    // Codes below the base, negative ones included, and codes past the last slot give an empty
    // pointer. The base test comes first because slot wraps around for such codes.
    if (code < METHOD_CODE_BASE || slot >= methods_.size()) return FunctionDefSP();
    return methods_[slot];
}

bool OOClass::hasMethod(const std::string& name) const {
    int code;
    return findMember(name, code) && code >= METHOD_CODE_BASE;
}

FunctionDefSP OOClass::getMethod(const std::string& name) const {
    int code;
    return findMember(name, code) ? getMethodByCode(code) : FunctionDefSP();
}

// Operators are methods named by their symbol.
FunctionDefSP OOClass::getOperator(const std::string& name) const { return getMethod(name); }

QuorinClass::QuorinClass(const std::string& module, const std::string& name, const ObjectPtr<QuorinClass>& parent)
    : OOClass(module, name), parent_(parent) {
    // The child starts with no attributes, so the parent's attribute i becomes the child's
    // attribute i as well.
    if (!parent_.isNull()) {
        for (int i = 0; i < parent_->getAttributeCount(); ++i) {
            const Attribute& a = parent_->attributes_[i];
            addAttributeWithType(a.name, a.access, a.defaultValue);
        }
    }
}

QuorinClass::~QuorinClass() = default;

int QuorinClass::addAttributeWithType(const std::string& name, int access, const ConstantSP& defaultValue) {
    // Capped at METHOD_CODE_BASE so that an attribute index can never equal a method code.
    if (attributes_.size() >= static_cast<size_t>(METHOD_CODE_BASE))
        throw RuntimeException("Class '" + getFullName() + "' has too many attributes.");
    DATA_TYPE type = defaultValue.isNull() ? DT_VOID : defaultValue->getType();
    DATA_FORM form = defaultValue.isNull() ? DF_SCALAR : defaultValue->getForm();
    int index = static_cast<int>(attributes_.size());
    attributes_.push_back(Attribute{name, access, type, form, defaultValue});
    setMemberCode(name, index);
    return index;
}

int QuorinClass::getAttributeIndex(const std::string& name) const {
    int code;
    // Gives -1 both when the name is unknown and when it names a method.
    if (!findMember(name, code) || code >= METHOD_CODE_BASE) return -1;
    return code;
}

OOInstance::OOInstance(const QuorinClassSP& cls, int sysObjType)
    : Constant(DF_SCALAR, DT_OBJECT, SYSTEM), class_(cls), sysObjType_(sysObjType) {}

OOInstance::~OOInstance() = default;

}  // namespace qrn
