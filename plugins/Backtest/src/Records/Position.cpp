/*
 * Works out the cost of closing a quantity against lots taken oldest first. One function takes the
 * quantity out of the lots in place, and the other only prices it across several runs of lots and
 * changes nothing.
 */
#include "Position.h"

#include <algorithm>
#include <cstddef>

namespace qrn::BacktestPlugin {

// Whole lots are priced and counted first and erased together at the end, while a lot only partly
// used keeps its remainder; e.g. lots 5@10 and 5@12 with remaining 7 give cost 74, leave 3@12, and
// set remaining to 0.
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

// The first skip units across the runs are passed over unpriced, then the next qty units are
// priced; if the lots run out first, the cost covers only the units found.
double costOfClosing(const std::vector<const std::vector<TradeData>*>& runs, long long skip, long long qty) {
    double cost = 0;
    for (const std::vector<TradeData>* run : runs) {
        for (const TradeData& lot : *run) {
            if (qty <= 0) return cost;
            long long left = lot.qty;
            long long skipped = std::min(skip, left);
            skip -= skipped;
            left -= skipped;
            long long taken = std::min(qty, left);
            cost += taken * lot.price;
            qty -= taken;
        }
    }
    return cost;
}

}  // namespace qrn::BacktestPlugin
