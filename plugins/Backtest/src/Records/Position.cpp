#include "Position.h"

#include <cstddef>

namespace qrn::BacktestPlugin {

void consumeLots(std::vector<TradeData>& lots, long long& remaining, double& cost) {
    size_t used = 0;
    while (remaining > 0 && used < lots.size()) {
        TradeData& lot = lots[used];
        if (lot.qty > remaining) {
            cost += remaining * lot.price;
            lot.qty -= remaining;
            remaining = 0;
            break;
        }
        cost += lot.qty * lot.price;
        remaining -= lot.qty;
        ++used;
    }
    lots.erase(lots.begin(), lots.begin() + used);
}

}  // namespace qrn::BacktestPlugin
