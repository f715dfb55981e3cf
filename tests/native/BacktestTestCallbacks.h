// Callbacks for native backtest tests that drive an engine without a script.
#pragma once

#include <functional>
#include <utility>

#include "FunctionDef.h"
#include "Void.h"

namespace qrn::BacktestPlugin::testing {

// onBar: runs `action` at each bar step.
class OnBar : public FunctionDef {
public:
    explicit OnBar(std::function<void()> action) : FunctionDef(USERDEFFUNC, "onBar", 3, 3), action_(std::move(action)) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override {
        action_();
        return new Void();
    }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }

private:
    std::function<void()> action_;
};

}  // namespace qrn::BacktestPlugin::testing
