// Engine function objects.
//
// A FunctionDef is a scalar of type FUNCTIONDEF whose raw type answers 18. It
// knows its name, module, parameters and calling flags; subclasses supply the
// calling itself.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "Constant.h"

namespace qrn {

// Kind of a function definition; kinds above OPERATORFUNC are user-made.
enum FUNCTIONDEF_TYPE {
    SYSFUNC = 0,
    SYSPROC = 1,
    OPERATORFUNC = 2,
    USERDEFFUNC = 3,
    PARTIALFUNC = 4,
    DYNAMICFUNC = 5,
    JITFUNC = 6,
    EMPTYFUNC = 7,
    PYTHONFUNC = 999,
};

// One formal parameter. A missing default value is an empty pointer.
class Param {
public:
    Param(const std::string& name, bool readOnly, const ConstantSP& defaultValue = ConstantSP())
        : name_(name), readOnly_(readOnly), defaultValue_(defaultValue) {}
    const std::string& getName() const { return name_; }
    bool isReadOnly() const { return readOnly_; }
    const ConstantSP& getDefaultValue() const { return defaultValue_; }
    bool hasDefaultValue() const { return !defaultValue_.isNull(); }

private:
    std::string name_;
    bool readOnly_;
    ConstantSP defaultValue_;
};
typedef SmartPointer<Param> ParamSP;

// Native entry of a JIT-compiled function: (result cell, heap, argument cells, argument count).
typedef void (*AvoltJitFuncPtr)(char* result, Heap* heap, char* args, int argCount);

// What registerAvoltImplementation gave a function (FunctionDef.cpp).
struct AvoltRegistration;

class FunctionDef : public Constant {
public:
    static constexpr unsigned char FLAG_HAS_RETURN = 1;
    static constexpr unsigned char FLAG_AGGREGATION = 2;
    static constexpr unsigned short EXTRA_SEQUENTIAL = 8;

    // Parameter counts come from the list: all of them at most, those without
    // a default at least.
    FunctionDef(int defType, const std::string& name, const std::vector<ParamSP>& params, bool hasReturnValue = true,
                bool aggregation = false, bool sequential = false, bool variableParamCount = false);
    // For functions that describe their parameters by counts only.
    FunctionDef(int defType, const std::string& name, int minParamCount, int maxParamCount,
                bool hasReturnValue = true, bool aggregation = false, bool sequential = false);
    FunctionDef(const FunctionDef&) = default;
    ~FunctionDef() override;

    const std::string& getName() const { return name_; }
    const std::string& getModule() const { return module_; }
    void setModule(const std::string& module) { module_ = module; }
    // "module::name", or the name alone without a module.
    std::string getFullName() const { return module_.empty() ? name_ : module_ + "::" + name_; }
    const std::string& getSyntax() const { return syntax_; }
    void setSyntax(const std::string& syntax) { syntax_ = syntax; }
    int getDefType() const { return defType_; }

    int getMinParamCount() const { return minParamNum_; }
    int getMaxParamCount() const { return maxParamNum_; }
    void setParamCount(int minCount, int maxCount) {
        minParamNum_ = minCount;
        maxParamNum_ = maxCount;
    }
    // Arguments an aggregation takes; 0 means any number.
    unsigned char getAggregateArgCount() const { return aggArgCount_; }
    void setAggregateArgCount(unsigned char n) { aggArgCount_ = n; }
    bool hasReturnValue() const { return funcFlag_ & FLAG_HAS_RETURN; }
    bool isAggregatedFunction() const { return funcFlag_ & FLAG_AGGREGATION; }
    void setAggregatedFunction(bool v) { setBit(funcFlag_, FLAG_AGGREGATION, v); }
    bool isSequentialFunction() const { return extraFlag_ & EXTRA_SEQUENTIAL; }
    void setSequentialFunction(bool v) { setBit(extraFlag_, EXTRA_SEQUENTIAL, v); }
    bool isVariableParamCount() const { return variableParamCount_; }

    int getParamCount() const { return static_cast<int>(params_.size()); }
    // Parameter i of the declared list; an empty pointer past its end.
    ParamSP getParam(int index) const;
    const std::vector<ParamSP>& getParams() const { return params_; }

    // Text forms and type.
    std::string getString() const override { return name_; }
    std::string getScript() const override { return getFullName(); }
    DATA_TYPE getRawType() const override { return DT_STRING; }
    bool copyable() const override { return false; }
    bool isUserDefined() const override { return defType_ > OPERATORFUNC; }
    using Constant::getScript;
    using Constant::getString;

    // ---- operations added by function definitions, in slot order ----
    virtual ConstantSP getBody() const;
    virtual ConstantSP call(Heap* heap, std::vector<ConstantSP>& arguments) = 0;
    // Two arguments; default: the list form.
    virtual ConstantSP call(Heap* heap, const ConstantSP& a, const ConstantSP& b);
    // Unevaluated arguments; default: each argument's value on the heap, then the list form.
    virtual ConstantSP call(Heap* heap, std::vector<ObjectPtr<Object>>& arguments);
    virtual ConstantSP getClosure() const;
    virtual int getLocalVariableCount() const;
    virtual void registerAvoltImplementation(void* implementation);
    virtual AvoltJitFuncPtr getAvoltJitFuncPtr();
    virtual std::pair<uint32_t, uint32_t> getAvoltSignature() const;
    virtual void resetAvoltState();

    // The native entry a registration gave this function (and the copies made of it since);
    // null without one. Read on every interpreted call, so inline and without a lock.
    AvoltJitFuncPtr registeredAvoltEntry() const {
        AvoltRegistration* r = avolt_.link.load(std::memory_order_acquire);
        return r ? entryOf(r) : nullptr;
    }
    // The class of the instances the registered entry answers; empty when none was given.
    ConstantSP getAvoltReturnClass() const;
    // Needs a registered entry first ("setAvoltReturnClass needs a registered implementation.").
    void setAvoltReturnClass(const ConstantSP& cls);

protected:
    // Attaches a native entry; for the subclasses that accept registrations.
    void bindAvoltEntry(AvoltJitFuncPtr entry);

private:
    // Copies share the registration, so a function value taken after it still reaches the entry;
    // the last copy to go frees it.
    struct AvoltLink {
        std::atomic<AvoltRegistration*> link{nullptr};
        AvoltLink() = default;
        AvoltLink(const AvoltLink& other) : link(retain(other.link.load(std::memory_order_acquire))) {}
        AvoltLink& operator=(const AvoltLink& other);
        ~AvoltLink() { release(link.load(std::memory_order_acquire)); }
    };
    static AvoltRegistration* retain(AvoltRegistration* registration) noexcept;
    static void release(AvoltRegistration* registration) noexcept;
    static AvoltJitFuncPtr entryOf(const AvoltRegistration* registration);
    AvoltRegistration* registration();

    template <class F>
    static void setBit(F& word, F bit, bool v) {
        word = static_cast<F>(v ? (word | bit) : (word & ~bit));
    }

    int defType_;
    int minParamNum_;
    int maxParamNum_;
    unsigned char aggArgCount_ = 0;
    unsigned char funcFlag_ = 0;
    unsigned short extraFlag_ = 0;
    bool variableParamCount_ = false;
    std::string name_;
    std::string module_;
    std::string syntax_;
    std::vector<ParamSP> params_;
    AvoltLink avolt_;
};

// The function that does nothing: stands in for callbacks a user did not
// give; its native entry may be called without a check.
class JITEmptyFunctionDef : public FunctionDef {
public:
    explicit JITEmptyFunctionDef(const std::string& name = "emptyJIT");
    ~JITEmptyFunctionDef() override;

    static void emptyJITFunc(char* result, Heap* heap, char* args, int argCount);

    AvoltJitFuncPtr getAvoltJitFuncPtr() override { return &emptyJITFunc; }
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& arguments) override;
    ConstantSP call(Heap* heap, const ConstantSP& a, const ConstantSP& b) override;
    ConstantSP call(Heap* heap, std::vector<ObjectPtr<Object>>& arguments) override;
    ConstantSP getValue() const override;
    ConstantSP getInstance() const override;
    int serialize(Heap* heap, const ByteArrayCodeBufferSP& buffer) const override;
    using Constant::getValue;
    using Constant::serialize;
};

}  // namespace qrn
