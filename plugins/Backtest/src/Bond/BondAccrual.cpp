// The accrued interest of held bonds (BondAccrual.h).
#include "Bond/BondAccrual.h"

namespace qrn::BacktestPlugin {

void BondAccrual::onDayStart(Heap*, int previousDate, int date) {
    for (auto& [symbol, p] : positions) {
        if (previousDate == 0)
            p->interestDate = date;
        else
            p->accrueTo(date);
    }
}

}  // namespace qrn::BacktestPlugin
