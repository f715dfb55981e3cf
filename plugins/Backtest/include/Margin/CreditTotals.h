// Account-wide sums of a securities-credit account kept as running totals of
// per-symbol parts, so an order check reads them without walking every
// position. A symbol whose positions or price changed is marked and its part
// recomputed before the next read; after many updates, or when everything
// may have changed (day start and end), every part is recomputed.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qrn::BacktestPlugin {

enum CreditFigure {
    CREDIT_OWED,          // cash the positions owe and cash could not pay
    CREDIT_RATIO_ASSETS,  // what the maintenance ratio counts as assets besides cash
    CREDIT_RATIO_DEBTS,   // what the maintenance ratio counts as debts
    CREDIT_MARGIN,        // the margin guarantee besides cash
    CREDIT_DEBT,          // debts with interest and fees
    CREDIT_FIGURES
};

using CreditFigures = std::array<double, CREDIT_FIGURES>;

class CreditTotals {
public:
    using Compute = std::function<CreditFigures(const std::string&)>;

    // The symbol's part is recomputed before the next read.
    void touch(const std::string& symbol);
    // The same, for a symbol already known (one with positions); others cost one lookup.
    void touchKnown(const std::string& symbol);
    void touchAll() { resync = true; }
    // The symbol has no part any more (nothing of it is held).
    void forget(const std::string& symbol);
    bool knows(const std::string& symbol) const { return parts.count(symbol) > 0; }
    // Brings the totals up to date with `compute`; if it throws, the next read recomputes every part.
    void refresh(const Compute& compute);
    const CreditFigures& sums() const { return total; }
    // The sum of the parts' magnitudes: the scale of the rounding a total carries.
    double scale(CreditFigure f) const { return magnitude[f] > 0 ? magnitude[f] : 0.0; }

private:
    struct Part {
        CreditFigures figures{};
        bool dirty = false;
    };
    void mark(const std::string& symbol, Part& part);
    void recomputeAll(const Compute& compute);

    std::unordered_map<std::string, Part> parts;
    std::vector<std::pair<const std::string*, Part*>> dirty;
    CreditFigures total{}, magnitude{};
    bool resync = true;
    int updates = 0;
};

}  // namespace qrn::BacktestPlugin
