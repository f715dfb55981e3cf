#include "FunctionDef.h"

#include "Void.h"

namespace qrn {

FunctionDef::FunctionDef(int defType, const std::string& name, const std::vector<ParamSP>& params,
                         bool hasReturnValue, bool aggregation, bool sequential, bool variableParamCount)
    : Constant(DF_SCALAR, DT_FUNCTIONDEF, SYSTEM),
      defType_(defType),
      minParamNum_(0),
      maxParamNum_(static_cast<int>(params.size())),
      variableParamCount_(variableParamCount),
      name_(name),
      params_(params) {
    for (const ParamSP& p : params_) {
        if (p.isNull() || !p->hasDefaultValue()) ++minParamNum_;
        else break;  // a defaulted parameter ends the required ones
    }
    setBit(funcFlag_, FLAG_HAS_RETURN, hasReturnValue);
    setBit(funcFlag_, FLAG_AGGREGATION, aggregation);
    setBit(extraFlag_, EXTRA_SEQUENTIAL, sequential);
}

FunctionDef::FunctionDef(int defType, const std::string& name, int minParamCount, int maxParamCount,
                         bool hasReturnValue, bool aggregation, bool sequential)
    : Constant(DF_SCALAR, DT_FUNCTIONDEF, SYSTEM),
      defType_(defType),
      minParamNum_(minParamCount),
      maxParamNum_(maxParamCount),
      name_(name) {
    setBit(funcFlag_, FLAG_HAS_RETURN, hasReturnValue);
    setBit(funcFlag_, FLAG_AGGREGATION, aggregation);
    setBit(extraFlag_, EXTRA_SEQUENTIAL, sequential);
}

FunctionDef::~FunctionDef() = default;

ParamSP FunctionDef::getParam(int index) const {
    if (index < 0 || index >= static_cast<int>(params_.size())) return ParamSP();
    return params_[index];
}

ConstantSP FunctionDef::getBody() const { return ConstantSP(); }

ConstantSP FunctionDef::call(Heap* heap, const ConstantSP& a, const ConstantSP& b) {
    std::vector<ConstantSP> arguments{a, b};
    return call(heap, arguments);
}

ConstantSP FunctionDef::call(Heap* heap, std::vector<ObjectPtr<Object>>& arguments) {
    std::vector<ConstantSP> values;
    values.reserve(arguments.size());
    for (ObjectPtr<Object>& obj : arguments) {
        Constant* c = dynamic_cast<Constant*>(obj.get());
        values.push_back(c ? c->getValue(heap) : ConstantSP());
    }
    return call(heap, values);
}

ConstantSP FunctionDef::getClosure() const { return ConstantSP(); }
int FunctionDef::getLocalVariableCount() const { return 0; }

void FunctionDef::registerAvoltImplementation(void*) {
    throw RuntimeException("registerAvoltImplementation not implemented.");
}

AvoltJitFuncPtr FunctionDef::getAvoltJitFuncPtr() {
    throw RuntimeException(getScript() +
                           " is not a function that have a JIT-compatible implementation or can be JIT-compiled.");
}

std::pair<uint32_t, uint32_t> FunctionDef::getAvoltSignature() const { return {0, 0}; }
void FunctionDef::resetAvoltState() {}

JITEmptyFunctionDef::JITEmptyFunctionDef(const std::string& name)
    : FunctionDef(EMPTYFUNC, name, std::vector<ParamSP>(), true, false, false, false) {}

JITEmptyFunctionDef::~JITEmptyFunctionDef() = default;

void JITEmptyFunctionDef::emptyJITFunc(char*, Heap*, char*, int) {}

ConstantSP JITEmptyFunctionDef::call(Heap*, std::vector<ConstantSP>&) { return new Void(false, false); }
ConstantSP JITEmptyFunctionDef::call(Heap*, const ConstantSP&, const ConstantSP&) { return new Void(false, false); }
ConstantSP JITEmptyFunctionDef::call(Heap*, std::vector<ObjectPtr<Object>>&) { return new Void(false, false); }
ConstantSP JITEmptyFunctionDef::getValue() const { return new Void(false, false); }
ConstantSP JITEmptyFunctionDef::getInstance() const { return new Void(false, false); }
int JITEmptyFunctionDef::serialize(Heap*, const ByteArrayCodeBufferSP&) const { return 0; }

}  // namespace qrn
