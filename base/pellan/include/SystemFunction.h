// Engine functions implemented in C++: system functions and procedures,
// partial applications, and resource handles with their close procedure.
// The factories are in FunctionUtil.h.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "FunctionDef.h"

namespace qrn {

// Native entry of a system function: the arguments arrive evaluated, in order.
typedef ConstantSP (*SysFunc)(Heap* heap, std::vector<ConstantSP>& arguments);
// Native entry of a system procedure: as a function, without a result.
typedef void (*SysProc)(Heap* heap, std::vector<ConstantSP>& arguments);

// A function or procedure whose body is a native entry. The argument count is
// checked against [min, max] before the entry runs.
class SystemFunctionDef : public FunctionDef {
public:
    SystemFunctionDef(const std::string& name, SysFunc entry, int minParamCount, int maxParamCount,
                      bool aggregation);
    SystemFunctionDef(const std::string& name, SysProc entry, int minParamCount, int maxParamCount);
    SystemFunctionDef(const SystemFunctionDef&) = default;
    ~SystemFunctionDef() override;

    SysFunc getFunctionEntry() const { return function_; }
    SysProc getProcedureEntry() const { return procedure_; }

    using FunctionDef::call;
    // A procedure answers the nothing value.
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& arguments) override;
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    using Constant::getValue;
    // A native entry for JIT callers (its shape is AvoltJitFuncPtr); interpreted calls made
    // while a JIT version runs go through it too.
    void registerAvoltImplementation(void* implementation) override;
    // The registered entry; without one, the refusal of every function.
    AvoltJitFuncPtr getAvoltJitFuncPtr() override;

private:
    SysFunc function_ = nullptr;
    SysProc procedure_ = nullptr;
};

// A function with some arguments fixed. A fixed argument that is the VOID
// nothing value (or empty) is an open position: the call's arguments fill the
// open positions in order, and the call's further arguments are appended.
class PartialFunctionDef : public FunctionDef {
public:
    // A call runs as the maker (the login that applied the arguments), whoever calls; an empty maker
    // runs as the caller.
    PartialFunctionDef(const FunctionDefSP& function, const std::vector<ConstantSP>& arguments,
                       std::string maker = std::string());
    PartialFunctionDef(const PartialFunctionDef&) = default;
    ~PartialFunctionDef() override;

    const FunctionDefSP& getFunction() const { return function_; }
    const std::vector<ConstantSP>& getArguments() const { return arguments_; }
    const std::string& getMaker() const { return maker_; }
    int getOpenCount() const { return openCount_; }
    static bool isOpenPosition(const ConstantSP& argument) {
        return argument.isNull() || (argument->getType() == DT_VOID && argument->isScalar() && argument->isNothing());
    }

    using FunctionDef::call;
    // Fewer call arguments than open positions is an error.
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& arguments) override;
    std::string getScript() const override;
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    using Constant::getScript;
    using Constant::getValue;

private:
    FunctionDefSP function_;
    std::vector<ConstantSP> arguments_;
    int openCount_;
    std::string maker_;
};

// A handle on something the engine keeps elsewhere (an engine, a connection):
// a RESOURCE scalar whose integer value is the id and whose text is the
// description. It owns nothing; close() runs the close procedure once, with
// the handle as its argument. Copies share the closed state.
class Resource : public Constant {
public:
    Resource(long long id, const std::string& description, const FunctionDefSP& onClose);
    Resource(const Resource&) = default;
    ~Resource() override;

    long long getId() const { return id_; }
    const FunctionDefSP& getCloseProcedure() const { return onClose_; }
    bool isClosed() const { return closed_->load(std::memory_order_acquire); }
    // Runs the close procedure the first time only; later calls do nothing.
    void close(Heap* heap);

    std::string getString() const override { return description_; }
    std::string getScript() const override { return description_; }
    const std::string& getStringRef() const override { return description_; }
    long long getLong() const override { return id_; }
    bool isNull() const override { return false; }
    DATA_TYPE getRawType() const override { return DT_LONG; }
    uint64_t hash() const override;
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    using Constant::getLong;
    using Constant::getScript;
    using Constant::getString;
    using Constant::getStringRef;
    using Constant::getValue;
    using Constant::hash;
    using Constant::isNull;

private:
    long long id_;
    std::string description_;
    FunctionDefSP onClose_;
    std::shared_ptr<std::atomic<bool>> closed_;
};

// Throws RuntimeException "Function 'name' takes ... but got n" when the
// count is outside [minCount, maxCount].
void checkFunctionArgumentCount(const std::string& name, int minCount, int maxCount, size_t given);

}  // namespace qrn
