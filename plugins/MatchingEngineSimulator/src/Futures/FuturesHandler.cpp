/*
 * Implements futures matching on the long long DepthHandler. Prices are held as integers in units
 * of priceScale and divided back to doubles for output. Cancels are blocked during
 * exchange-specific windows, and commodity handlers cancel orders left from an earlier session
 * once the 08:55 cutoff passes. Rows are buffered in tradeDetails and written in one batch by
 * writeTradeDetails.
 */
#include "Futures/FuturesHandler.h"

#include <climits>
#include <cmath>

#include "DepthRows.h"
#include "Util.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

constexpr long long DAY_SESSION_CUTOFF = 32100000;  // 08:55:00.000
constexpr long long NIGHT_SESSION_GATE = 75300000;  // 20:55:00.000

// Both ends are inclusive.
bool within(long long t, long long from, long long to) { return t >= from && t <= to; }

bool inEquityCancelWindow(long long t) {
    const long long tod = dayTime(t);
    // Matches the reason text: [9:20, 9:25] and [14:57, 15:00] in milliseconds of the day.
    return within(tod, 33600000, 33900000) || within(tod, 53820000, 54000000);
}

bool inCommodityCancelWindow(long long t) {
    const long long tod = dayTime(t);
    // Matches the reason text: [20:59, 21:00] and [08:59, 09:00].
    return within(tod, 75540000, 75600000) || within(tod, 32340000, 32400000);
}

}  // namespace

FuturesExchangeKind futuresExchangeKind(const std::string& exchange) {
    if (exchange == "commodity") return CommodityFutures;
    if (exchange == "equity") return EquityFutures;
    // Any unrecognised exchange name is treated as universal.
    return UniversalFutures;
}

double futuresPriceScale(FuturesExchangeKind kind) { return kind == UniversalFutures ? 100000.0 : 1000.0; }

long long futuresPriceUnits(double price, double scale) { return priceUnits(price, scale, PriceSource::Limits, -1); }

void checkFuturesPriceScale(double scale, size_t handlers) {
    bool known = false;
    // Exact comparison, so only 1, 10, 100, 1000, 10000 or 100000 pass.
    for (double unit = 1; unit <= 100000; unit *= 10) known = known || scale == unit;
    if (!known) throw RuntimeException("the price scale of a futures engine must be a power of ten from 1 to 100000.");
    // Once any handler exists the scale is fixed, because handlers copy it when they are made.
    if (handlers > 0)
        throw RuntimeException("the price scale of a futures engine can only be set before its first quote or order.");
}

FuturesHandler::FuturesHandler(const std::string& symbol, const std::string& exchange, Config* config,
                               const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig)
    : DepthHandler<long long>(symbol, config, tables, extraConfig),
      exchangeKind(futuresExchangeKind(exchange)),
      priceScale(futuresPriceScale(exchangeKind)),
      layout_(*config, extraConfig, false),
      symbolText_(symbol) {}

FuturesHandler::~FuturesHandler() = default;

void FuturesHandler::writeTradeDetails() {
    std::vector<StockTradeDetail> rows;
    // The swap leaves tradeDetails empty before the rows are written.
    rows.swap(tradeDetails);
    writeTradeDetailRows(orderDetailsTable, detailColumns, layout_, rows);
}

void FuturesHandler::fillMatchResultTable(const Order& o, long long time, long long price, long long qty,
                                          OrderStatus status, long long, std::string_view reason, bool inBook) {
    StockTradeDetail d;
    fillDepthRow(*this, d, o, time, qty, status, reason, inBook, symbolText_);
    // Example: 123450 units at scale 1000 is written as 123.45; a rejected cancel reports price 0.
    d.orderPrice = status == CancelRejected ? 0.0 : o.orderPrice / priceScale;
    d.tradePrice = price / priceScale;
    tradeDetails.push_back(std::move(d));
    // Each row moves startMatchTime to the current stamp, which is 0 when time columns are off.
    startMatchTime = stamp();
}

const char* FuturesHandler::cancelWindowReason(const Order& request) const {
    bool (*inWindow)(long long) = nullptr;
    const char* reason = nullptr;
    if (exchangeKind == EquityFutures) {
        inWindow = inEquityCancelWindow;
        reason = "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].";
    } else if (exchangeKind == CommodityFutures) {
        inWindow = inCommodityCancelWindow;
        reason = "An order cannot be canceled in [20:59, 21:00] or [08:59, 09:00].";
    } else {
        // Universal futures have no cancel window.
        return nullptr;
    }
    if (inWindow(request.effectiveTime)) return reason;
    // A cancel stamped before the last quote is also blocked when that quote fell inside a window.
    if (request.effectiveTime < lastQuoteTime && inWindow(lastQuoteTime)) return reason;
    return nullptr;
}

long long FuturesHandler::ratioQty(long long available, bool useBookRatio) const {
    if (available <= 0) return 0;
    const double ratio = useBookRatio ? config->orderBookMatchingRatio : config->matchingRatio;
    const double share = static_cast<double>(available) * ratio;
    // Truncates toward zero: 7 available at ratio 0.5 gives 3. Shares at or above 9.2e18 are
    // capped at LLONG_MAX.
    return share >= 9.2e18 ? LLONG_MAX : static_cast<long long>(share);
}

void FuturesHandler::beforeQuote(long long time) {
    // Commodity handlers only, and only once, because of dayOrdersCancelled.
    if (exchangeKind != CommodityFutures || dayOrdersCancelled) return;
    const long long tod = dayTime(time);
    // Triggers on the first quote between 08:55 and just before 20:55.
    if (tod < DAY_SESSION_CUTOFF || tod >= NIGHT_SESSION_GATE) return;
    dayOrdersCancelled = true;
    cancelAllOrders(time, false);
}

void FuturesHandler::cancelAllOrders(long long time, bool all) {
    // The latest 08:55 at or before time: a quote at 10:00 gives that same day's 08:55. Orders
    // that became effective at or after it stay unless all is true.
    const long long cutoff = (time - DAY_SESSION_CUTOFF) / MS_PER_DAY * MS_PER_DAY + DAY_SESSION_CUTOFF;
    for (auto it = pendingOrders.begin(); it != pendingOrders.end();) {
        if (!all && it->effectiveTime >= cutoff) {
            ++it;
            continue;
        }
        // LLONG_MIN marks the extra value as absent; pending orders get an Accepted row before
        // their Cancelled row.
        outputEntrustInfo(*it, time, LLONG_MIN, false);
        fillMatchResultTable(*it, time, 0, it->remainQty, Cancelled, LLONG_MIN, {}, true);
        it = pendingOrders.erase(it);
    }
    for (Book* side : {&buyOrders, &sellOrders}) {
        for (auto it = side->begin(); it != side->end();) {
            if (!all && it->first.effectiveTime >= cutoff) {
                ++it;
                continue;
            }
            fillMatchResultTable(it->first, time, 0, it->second.remainQty, Cancelled, LLONG_MIN, {}, true);
            it = side->erase(it);
        }
    }
}

void FuturesHandler::setPriceCell(const ConstantSP& column, int row, long long value) const {
    column->setDouble(row, value / priceScale);
}

void FuturesHandler::setQtyCell(const ConstantSP& column, int row, long long value) const {
    column->setLong(row, value);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
