#include "MetaCode.h"

namespace qrn {

namespace {

std::string wrapped(const std::string& script) { return "< " + script + " >"; }

}  // namespace

MetaCode::MetaCode(const ConstantSP& code) : String(wrapped(code->getScript())), code_(code) {
    setType(DT_CODE);
    setCategory(SYSTEM);
}

MetaCode::MetaCode(const std::string& script) : String(wrapped(script)) {
    setType(DT_CODE);
    setCategory(SYSTEM);
}

MetaCode::~MetaCode() = default;

std::string MetaCode::getScriptText() const {
    std::string text = getString();
    return text.size() >= 4 ? text.substr(2, text.size() - 4) : std::string();
}

ConstantSP MetaCode::getInstance() const { return new MetaCode(*this); }
ConstantSP MetaCode::getValue() const { return new MetaCode(*this); }

}  // namespace qrn
