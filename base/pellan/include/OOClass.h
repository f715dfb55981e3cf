// Classes and instances of the engine's object system, as far as JIT
// instances need them: a class with a member table (attributes and methods)
// and an instance that points to its class.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "FunctionDef.h"

namespace qrn {

// System object kinds of instances.
enum SYSOBJ_TYPE {
    SYSOBJ_INSTANCE = 13,
};

// A class: a name in a module and a member table mapping a member's name to
// its code. Codes 0..0xFFFF are attribute positions; codes from
// METHOD_CODE_BASE on are methods.
class OOClass : public Constant {
public:
    static constexpr int METHOD_CODE_BASE = 0x10000;

    OOClass(const std::string& module, const std::string& name);
    ~OOClass() override;

    const std::string& getName() const { return name_; }
    const std::string& getModule() const { return module_; }
    std::string getFullName() const { return module_.empty() ? name_ : module_ + "::" + name_; }

    // The member's code, or false when the class has no member of that name.
    bool findMember(const std::string& name, int& code) const;
    // Adds or replaces a method; returns its code.
    int addMethod(const std::string& name, const FunctionDefSP& method);
    // The method of a code; empty for a code that names no method.
    FunctionDefSP getMethodByCode(int code) const;

    using Constant::getMember;
    using Constant::getScript;
    using Constant::getString;
    using Constant::getValue;
    std::string getScript() const override { return getFullName(); }
    std::string getString() const override { return getFullName(); }
    DATA_TYPE getRawType() const override { return DT_OBJECT; }
    // A class is one shared object: its value is itself.
    ConstantSP getValue() const override { return ConstantSP(const_cast<OOClass*>(this)); }
    ConstantSP getInstance() const override { return getValue(); }
    bool copyable() const override { return false; }
    bool hasMethod(const std::string& name) const override;
    FunctionDefSP getMethod(const std::string& name) const override;
    FunctionDefSP getOperator(const std::string& name) const override;

protected:
    void setMemberCode(const std::string& name, int code) { members_[name] = code; }

private:
    std::string module_;
    std::string name_;
    std::unordered_map<std::string, int> members_;
    std::vector<FunctionDefSP> methods_;
};

// A class with typed attributes, usable by JIT code once finished.
class QuorinClass : public OOClass {
public:
    // Process-wide source of class ids, taken by an atomic increment.
    static std::atomic<int> clsIdCnt_;

    QuorinClass(const std::string& module, const std::string& name,
                const ObjectPtr<QuorinClass>& parent = ObjectPtr<QuorinClass>());
    ~QuorinClass() override;

    // Appends an attribute whose type and form are those of its default value;
    // returns its position. `access` 0 is public.
    int addAttributeWithType(const std::string& name, int access, const ConstantSP& defaultValue);
    int getAttributeCount() const { return static_cast<int>(attributes_.size()); }
    // Position of an attribute, -1 when the class has none of that name.
    int getAttributeIndex(const std::string& name) const;
    const std::string& getAttributeName(int index) const { return attributes_.at(index).name; }
    DATA_TYPE getAttributeType(int index) const { return attributes_.at(index).type; }
    DATA_FORM getAttributeForm(int index) const { return attributes_.at(index).form; }
    const ConstantSP& getAttributeDefault(int index) const { return attributes_.at(index).defaultValue; }
    const ObjectPtr<QuorinClass>& getParentClass() const { return parent_; }

    int getClassId() const { return classId_; }
    void setClassId(int id) { classId_ = id; }
    bool isJitReady() const { return jitReady_; }
    void setJitReady(bool ready) { jitReady_ = ready; }
    // Marks the class JIT-ready and gives it the next class id.
    void finishJit() {
        jitReady_ = true;
        classId_ = clsIdCnt_.fetch_add(1);
    }

private:
    struct Attribute {
        std::string name;
        int access;
        DATA_TYPE type;
        DATA_FORM form;
        ConstantSP defaultValue;
    };
    ObjectPtr<QuorinClass> parent_;
    std::vector<Attribute> attributes_;
    int classId_ = 0;
    bool jitReady_ = false;
};

typedef ObjectPtr<OOClass> OOClassSP;
typedef ObjectPtr<QuorinClass> QuorinClassSP;

// An instance of a class; subclasses keep the attribute values.
class OOInstance : public Constant {
public:
    OOInstance(const QuorinClassSP& cls, int sysObjType = SYSOBJ_INSTANCE);
    ~OOInstance() override;
    const QuorinClassSP& getClass() const { return class_; }
    int getSysObjType() const { return sysObjType_; }
    DATA_TYPE getRawType() const override { return DT_OBJECT; }

protected:
    QuorinClassSP class_;
    int sysObjType_;
};

}  // namespace qrn
