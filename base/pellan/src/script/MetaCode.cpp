#include "MetaCode.h"

#include "Dictionary.h"

namespace qrn {

namespace {

std::string wrapped(const std::string& script) { return "< " + script + " >"; }

// Meta-code sits in tuples and dictionaries a few levels deep at most (a filter's tuple of
// dictionaries); deeper values are not walked.
constexpr int kCodeDepth = 4;

void joinMakers(const ConstantSP& v, std::string& maker, int depth) {
    if (v.isNull() || depth > kCodeDepth) return;
    if (v->getType() == DT_CODE) {
        if (auto* m = dynamic_cast<const MetaCode*>(v.get())) maker = jointMaker(maker, m->getMaker());
        return;
    }
    if (v->isDictionary()) {
        joinMakers(static_cast<Dictionary*>(v.get())->values(), maker, depth + 1);
        return;
    }
    if ((v->getForm() == DF_VECTOR || v->getForm() == DF_PAIR) && v->getType() == DT_ANY)
        for (INDEX i = 0; i < v->size(); ++i) joinMakers(v->get(i), maker, depth + 1);
}

}  // namespace

MetaCode::MetaCode(const ConstantSP& code, std::string maker)
    : String(wrapped(code->getScript())), code_(code), maker_(std::move(maker)) {
    setType(DT_CODE);
    setCategory(SYSTEM);
}

MetaCode::MetaCode(const std::string& script, std::string maker) : String(wrapped(script)), maker_(std::move(maker)) {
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

std::string jointMaker(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty() || a == b) return a;
    return a == "admin" ? b : a;
}

std::string makerOfCode(const ConstantSP& value, std::string maker) {
    joinMakers(value, maker, 0);
    return maker;
}

std::string makerNow(Heap* heap) { return heap ? actingUser(heap) : std::string(); }

}  // namespace qrn
