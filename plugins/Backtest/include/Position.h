// The lots of a position: open quantities at their prices, oldest first, shared by the asset
// classes' positions (stock, securities credit, futures and options, bond). Quantities in shares or
// lots, prices in the price currency.
#pragma once

#include <vector>

namespace qrn::BacktestPlugin {

// One open lot; closing consumes the oldest first.
struct TradeData {
    double price = 0;  // 0 for bonus or conversion shares
    long long qty = 0;
};

// Consumes up to `remaining` from the front of `lots`, adding price x quantity to `cost`.
void consumeLots(std::vector<TradeData>& lots, long long& remaining, double& cost);

// What closing `qty` would cost from the given runs of lots, oldest run first, once the first `skip` of
// them are gone; changes nothing.
double costOfClosing(const std::vector<const std::vector<TradeData>*>& runs, long long skip, long long qty);

}  // namespace qrn::BacktestPlugin
