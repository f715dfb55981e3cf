/*
 * Buffers match-result rows for one crypto symbol and writes them out as decimal128 cells at the
 * handler's scale. The configured matching ratios are rounded to whole percents once, in the
 * constructor, and applied to int128 quantities through percentOf. Rows gather in tradeDetails
 * until writeTradeDetails flushes them.
 */
#include "Crypto/CryptoHandler.h"

#include <climits>
#include <cmath>

#include "DepthRows.h"
#include "Table.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Rounds to the nearest whole percent, e.g. 0.25 becomes 25.
long long ratioPercent(double ratio) { return std::llround(ratio * 100); }

int128 percentOf(int128 available, long long percent) {
    if (available <= 0 || percent <= 0) return 0;
    // Splitting into quotient and remainder keeps available * percent from overflowing while
    // giving the same floor. For example, 250 at 30 gives 2*30 + 50*30/100 = 60 + 15 = 75.
    // Non-positive input yields 0.
    return available / 100 * percent + available % 100 * percent / 100;
}

CryptoHandler::CryptoHandler(const std::string& symbol, const std::string&, Config* config,
                             const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig)
    : DepthHandler<int128>(symbol, config, tables, extraConfig),
      scale(scale),
      bookRatioPercent(ratioPercent(config->orderBookMatchingRatio)),
      volumeRatioPercent(ratioPercent(config->matchingRatio)),
      layout_(*config, extraConfig, false),
      symbolText_(symbol) {
    if (config->compositeOutputOn) compositeColumns = oneRowValues(compositeTable);
}

CryptoHandler::~CryptoHandler() = default;

void CryptoHandler::writeTradeDetails() {
    std::vector<CryptoTradeDetail> rows;
    // Swapping empties the buffer first, so a row is never written twice.
    rows.swap(tradeDetails);
    writeTradeDetailRows(orderDetailsTable, detailColumns, layout_, rows);
}

void CryptoHandler::fillMatchResultTable(const Order& o, long long time, int128 price, int128 qty, OrderStatus status,
                                         int128, std::string_view reason, bool inBook) {
    CryptoTradeDetail d;
    fillDepthRow(*this, d, o, time, qty, status, reason, inBook, symbolText_);
    // Cancel-rejected rows report an order price of 0.
    d.orderPrice = status == CancelRejected ? 0 : o.orderPrice;
    d.tradePrice = price;
    tradeDetails.push_back(std::move(d));
    if (compositeRecords && config->compositeOutputOn && !compositeTable.isNull())
        appendCompositeRecord(compositeTable, compositeColumns, 1,
                              compositeOrderRecord(tradeDetails.back(), config->timeColumnsOn, scale));
    // Each recorded row restarts the match timer from the current stamp.
    startMatchTime = stamp();
}

int128 CryptoHandler::ratioQty(int128 available, bool useBookRatio) const {
    return percentOf(available, useBookRatio ? bookRatioPercent : volumeRatioPercent);
}

void CryptoHandler::setPriceCell(const ConstantSP& column, int row, int128 value) const {
    column->setDecimal128(row, scale, value);
}

void CryptoHandler::setQtyCell(const ConstantSP& column, int row, int128 value) const {
    // The null sentinel becomes a null cell, not a decimal.
    if (value == INT128_NULL)
        column->setNull(row);
    else
        column->setDecimal128(row, scale, value);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
