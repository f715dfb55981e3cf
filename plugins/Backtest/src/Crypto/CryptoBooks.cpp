// The crypto books: fee rule, layers first in first out, the spot book's
// frozen cash and the futures book's margin and re-marking (funding: CryptoFunding.cpp).
#include "Crypto/CryptoBooks.h"

#include <algorithm>
#include <climits>

namespace qrn::BacktestPlugin::crypto {

// Every field is summed, so a change built by a booking method joins the manager's running pnl in
// one call.
Pnl& Pnl::operator+=(const Pnl& o) {
    cash = cash + o.cash;
    fee = fee + o.fee;
    floatingPnl = floatingPnl + o.floatingPnl;
    realizedPnl = realizedPnl + o.realizedPnl;
    marketValue = marketValue + o.marketValue;
    margin = margin + o.margin;
    fundingFee = fundingFee + o.fundingFee;
    return *this;
}

// ---- Security

decimal128 Security::getFee(decimal128 qty, decimal128 price, decimal128 rate) const {
    // Fees come out negative, as cash leaving the account, and the rate scales both parts; qty 2,
    // price 100, feePerValue 0.001, feePerQty 0 and rate 1 give -0.2.
    decimal128 byValue = price * qty * feePerValue * rate;
    decimal128 byQty = qty * feePerQty * rate;
    return neg(byQty + byValue);
}

SecurityOrder& Security::orderOf(long long orderId) { return orders.at(orderId); }

// Margin is kept negative and charged on both sides at the last price; long 2, short 0, price 100
// and marginPerValue 0.1 give -20.
decimal128 Security::marginOfPosition() const { return neg((longQty + shortQty) * lastPrice * marginPerValue); }

decimal128 Security::rebookMargin() {
    // Only the difference from the margin already held is returned, ready to add to cash: held -20
    // and a new target of -22 return -2.
    decimal128 target = marginOfPosition();
    decimal128 change = target - heldMargin;
    heldMargin = target;
    return change;
}

decimal128 Security::rebookMarketValue() {
    // Only the long side carries market value.
    decimal128 target = lastPrice * longQty;
    decimal128 change = target - marketValue;
    marketValue = target;
    return change;
}

decimal128 Security::clearFloatingIfFlat() {
    // Once both sides are flat, any leftover floating profit is zeroed and its negation returned
    // so the caller's totals drop it too; otherwise the change is 0.
    if (longQty.raw != 0 || shortQty.raw != 0 || floatingPnl.raw == 0) return decimal128();
    decimal128 change = neg(floatingPnl);
    floatingPnl = decimal128();
    return change;
}

namespace {
// Takes {qty, price} into one side's quantity and average price.
void addToAverage(decimal128& quantity, decimal128& average, decimal128 qty, decimal128 value) {
    // Both qty and value are signed, and at zero quantity the average resets to 0 instead of
    // dividing. For example, 2 at 100 plus 1 worth 130 gives 3 at 110; removing qty -1 with value
    // -100 from 1 at 100 and 1 at 120 leaves 1 at 120.
    decimal128 n = quantity + qty;
    average = n.raw != 0 ? (average * quantity + value) / n : decimal128();
    quantity = n;
}
}  // namespace

void Security::updateStatistics(bool isLong, const SecurityData& fill) {
    decimal128 v = fill.price * fill.qty;
    // Only additions count toward the open totals, which include the multiplier; a negative qty
    // from a close only re-weights the average.
    if (fill.qty.raw > 0) {
        decimal128& openQty = isLong ? longOpenQty : shortOpenQty;
        decimal128& openValue = isLong ? longOpenValue : shortOpenValue;
        openQty = openQty + fill.qty;
        openValue = openValue + v * multiplier;
    }
    addToAverage(isLong ? longQty : shortQty, isLong ? longAvgPrice : shortAvgPrice, fill.qty, v);
}

std::pair<Pnl, SecurityOrder> Security::closeFuturePosition(long long orderId, const SecurityData& fill,
                                                            bool isTaker) {
    SecurityOrder& order = orderOf(orderId);
    bool isLong = order.isLong;
    std::deque<SecurityData>& layers = isLong ? longLayers : shortLayers;
    decimal128 q = fill.qty, p = fill.price;
    // value starts as the signed fill value and loses each consumed layer's cost, so when the
    // layers cover q it ends as the per-unit realized difference.
    decimal128 value = isLong ? q * p : neg(q * p);
    decimal128 released, gross, done;
    // A close never runs past the layers it reserved; an empty queue ends the walk.
    while (done < q && !layers.empty()) {
        SecurityData& front = layers.front();
        decimal128 rest = q - done;
        decimal128 c = rest < front.qty ? rest : front.qty;
        decimal128 lp = front.price;
        if (isLong) {
            // released is the floating profit already booked on the consumed quantity against
            // lastPrice, and gross is the profit against the fill price.
            released = released + c * (lastPrice - lp) * multiplier;
            gross = gross + c * (p - lp) * multiplier;
            value = value - c * lp;
        } else {
            released = released + c * (lp - lastPrice) * multiplier;
            gross = gross + c * (lp - p) * multiplier;
            value = value + c * lp;
        }
        if (c == front.qty)
            layers.pop_front();
        else
            front.qty = front.qty - c;
        // The removal is made at the layer's price, so the average stays that of the layers still
        // queued.
        updateStatistics(isLong, {neg(c), lp});
        done = done + c;
    }
    floatingPnl = floatingPnl - released;
    decimal128 floatingChange = neg(released) + clearFloatingIfFlat();
    realizedPnl = realizedPnl + gross;
    // The margin given back is what the closed quantity held: all of it once nothing is left.
    decimal128 margin = rebookMargin();
    // The fee is charged on the whole fill quantity, even if the layers ran out first.
    decimal128 fee = getFee(q, p, isTaker ? takerRate : makerRate);
    order.filledQty = order.filledQty + q;
    order.filledValue = order.filledValue + q * p;
    Pnl change;
    // Futures are margined, not paid in full, so cash gets the price difference, the margin
    // released and the negative fee.
    change.cash = value * multiplier + margin + fee;
    change.fee = fee;
    change.floatingPnl = floatingChange;
    // The realized profit of a close includes its fee.
    change.realizedPnl = gross + fee;
    change.margin = margin;
    return {change, order};
}

// A fill counts as the order's last once it reaches the order quantity or goes past it.
bool finishesOrder(const SecurityOrder& order, decimal128 qty) { return !(order.filledQty + qty < order.qty); }

namespace {
// A symbol whose quotations have had no price yet is valued and margined at its first fill's price, not at 0.
void takeFirstPrice(Security& s, decimal128 price) {
    if (s.priced) return;
    s.lastPrice = price;
    s.priced = true;
}
}  // namespace

// ---- SecurityManager

const Security& SecurityManager::security(const std::string& symbol) const { return securities.at(symbol); }
Security& SecurityManager::security(const std::string& symbol) { return securities.at(symbol); }

void SecurityManager::cancelOrder(long long orderId, const std::string& symbol) {
    Security& s = securities[symbol];
    auto it = s.orders.find(orderId);
    // An order id not found under the symbol changes no order and no cash.
    if (it == s.orders.end()) return;
    SecurityOrder& o = it->second;
    // Frozen amounts are stored negative, having been added to cash at commit, so adding their
    // negation gives back what the order still holds; a close also returns its unfilled quantity
    // to the closable count.
    decimal128 held = o.frozenMargin + o.frozenFee + o.frozenAmount;
    if (!o.isOpen) {
        decimal128& closable = o.isLong ? s.longClosable : s.shortClosable;
        closable = closable + (o.qty - o.filledQty);
    }
    s.orders.erase(it);
    pnl.cash = pnl.cash + neg(held);
}

// ---- spot

bool SpotManager::prepareOrder(const std::string& symbol, SecurityOrder& o) const {
    const Security& s = security(symbol);
    // A close is refused when less than its quantity is free to close. An open must cover its
    // value plus the fee at the highest rate.
    if (!o.isOpen && s.longClosable < o.qty) return false;
    decimal128 estimate = o.qty * s.feePerQty * s.maxFeeRate + o.price * o.qty * s.feePerValue * s.maxFeeRate;
    decimal128 amount = o.price * o.qty;
    // The amount is negative for a buy, which spends cash, and positive for a close, which brings
    // cash in.
    if (o.isOpen) amount = neg(amount);
    bool enough = (pnl.cash + amount) + neg(estimate) >= decimal128();
    // Only opens record a reservation; closes freeze no cash and reserve quantity at commit
    // instead.
    if (o.isOpen) {
        o.frozenAmount = amount;
        o.frozenFee = neg(estimate);
    }
    return enough;
}

void SpotManager::commitOrder(long long orderId, const std::string& symbol, SecurityOrder& o) {
    Security& s = security(symbol);
    // Uses the frozen amounts that prepareOrder wrote into o: opens take them out of cash, and
    // closes take their quantity off longClosable.
    s.orders.emplace(orderId, o);
    if (o.isOpen)
        pnl.cash = pnl.cash + (o.frozenAmount + o.frozenFee);
    else
        s.longClosable = s.longClosable - o.qty;
}

bool SpotManager::openPosition(long long orderId, const std::string& symbol, SecurityData fill, bool isTaker) {
    Security& s = security(symbol);
    SecurityOrder& o = s.orderOf(orderId);
    decimal128 q = fill.qty, p = fill.price;
    decimal128 v = p * q;
    decimal128 fee = s.getFee(q, p, isTaker ? s.takerRate : s.makerRate);
    // The share of the order's reservation that this fill frees; the order's last fill frees all
    // that is left, since each share is truncated on its own.
    bool last = finishesOrder(o, q);
    // Take an order for 10 at 100 with feePerValue 0.001, feePerQty 0 and maxFeeRate 1, which
    // froze -1000 and -1. A non-final fill of 4 at 99 at rate 0.5 frees 400 and 0.4 and pays 396
    // and a fee of -0.198, so cash gains 4.202.
    decimal128 released = last ? neg(o.frozenAmount) : o.price * q;
    decimal128 release =
        last ? neg(o.frozenFee) : o.price * q * s.feePerValue * s.maxFeeRate + q * s.feePerQty * s.maxFeeRate;
    // What the order froze for this quantity pays the fill and its own fee; the rest (a better price,
    // a maker fee below the frozen rate) goes back to the cash.
    decimal128 cashChange = (released - v) + (release + fee);
    // A fill the cash cannot pay for is not booked.
    if (pnl.cash + cashChange < decimal128()) return false;
    // The price is set before the floating change below, so a first fill on an unpriced symbol
    // books 0 floating profit.
    takeFirstPrice(s, p);
    s.longLayers.push_back(fill);
    if (q.raw > 0) {
        s.longOpenQty = s.longOpenQty + q;
        s.longOpenValue = s.longOpenValue + v * s.multiplier;
    }
    addToAverage(s.longQty, s.longAvgPrice, q, v);
    s.todayBuyVolume = s.todayBuyVolume + q;
    s.todayBuyValue = s.todayBuyValue + q * p * s.multiplier;
    decimal128 f = (s.lastPrice - p) * q;
    s.floatingPnl = s.floatingPnl + f;
    o.filledQty = o.filledQty + q;
    o.filledValue = o.filledValue + q * p;
    o.frozenAmount = o.frozenAmount + released;
    o.frozenFee = o.frozenFee + release;
    s.longClosable = s.longClosable + q;
    Pnl change;
    change.cash = cashChange;
    change.fee = fee;
    change.floatingPnl = f;
    // An open realizes nothing but its fee.
    change.realizedPnl = fee;
    change.marketValue = s.rebookMarketValue();
    pnl += change;
    return true;
}

SecurityOrder SpotManager::closePosition(long long orderId, const std::string& symbol, SecurityData fill,
                                         bool isTaker) {
    Security& s = security(symbol);
    SecurityOrder& o = s.orderOf(orderId);
    decimal128 q = fill.qty, p = fill.price;
    decimal128 released, gross, done;
    // This is the same first-in-first-out walk as closeFuturePosition but without margin, and no
    // cash check is made here.
    while (done < q && !s.longLayers.empty()) {
        SecurityData& front = s.longLayers.front();
        decimal128 rest = q - done;
        decimal128 c = rest < front.qty ? rest : front.qty;
        decimal128 lp = front.price;
        released = released + c * (s.lastPrice - lp) * s.multiplier;
        gross = gross + c * (p - lp) * s.multiplier;
        if (c == front.qty)
            s.longLayers.pop_front();
        else
            front.qty = front.qty - c;
        addToAverage(s.longQty, s.longAvgPrice, neg(c), lp * neg(c));
        done = done + c;
    }
    s.floatingPnl = s.floatingPnl - released;
    decimal128 floatingChange = neg(released) + s.clearFloatingIfFlat();
    s.realizedPnl = s.realizedPnl + gross;
    decimal128 fee = s.getFee(q, p, isTaker ? s.takerRate : s.makerRate);
    o.filledQty = o.filledQty + q;
    o.filledValue = o.filledValue + p * q;
    Pnl change;
    // Spot was paid in full on opening, so a close brings in the whole proceeds less the fee.
    change.cash = p * q + fee;
    change.fee = fee;
    change.floatingPnl = floatingChange;
    change.realizedPnl = gross + fee;
    change.marketValue = s.rebookMarketValue();
    pnl += change;
    return o;
}

int SpotManager::mark(Security& s, decimal128 price) {
    // A missing price is no price: the symbol keeps its last one.
    if (!isMarketPrice(price)) return 0;
    s.lastPrice = price;
    s.priced = true;
    // Nothing held: nothing to re-value.
    if (s.longQty.raw == 0 && s.floatingPnl.raw == 0 && s.marketValue.raw == 0) return 0;
    decimal128 old = s.floatingPnl;
    // Floating profit is recomputed from the average price rather than from the layers, and the
    // call returns 0 on every path.
    s.floatingPnl = (price - s.longAvgPrice) * s.longQty * s.multiplier;
    Pnl change;
    change.floatingPnl = s.floatingPnl - old;
    change.marketValue = s.rebookMarketValue();
    pnl += change;
    return 0;
}

// Gives a positive total of the cash and fees still frozen by open orders across all symbols;
// close orders add nothing.
decimal128 SpotManager::calcPreductCash() const {
    decimal128 total;
    for (const auto& [symbol, s] : securities) {
        decimal128 sum;
        for (const auto& [key, o] : s.orders)
            if (o.isOpen) sum = sum - (o.frozenFee + o.frozenAmount);
        total = total + sum;
    }
    return total;
}

// ---- futures, perpetuals and options

bool FutureManager::prepareOrder(const std::string& symbol, SecurityOrder& o) const {
    const Security& s = security(symbol);
    if (o.isOpen) {
        // An open freezes a negative fee at the highest rate and a negative margin on its full
        // value; a close sets neither.
        o.frozenFee = s.getFee(o.qty, o.price, s.maxFeeRate);
        o.frozenMargin = neg(o.qty * o.price * s.marginPerValue);
    } else if ((o.isLong ? s.longClosable : s.shortClosable) < o.qty) {
        return false;
    }
    // For a close, the check uses whatever frozen values the order arrived with.
    return (pnl.cash + o.frozenMargin) + o.frozenFee >= decimal128();
}

void FutureManager::commitOrder(long long orderId, const std::string& symbol, SecurityOrder& o) {
    Security& s = securities[symbol];
    s.orders.emplace(orderId, o);
    // Opens move their frozen margin and fee out of cash, and closes reserve quantity on the side
    // they close.
    if (o.isOpen) {
        pnl.cash = pnl.cash + (o.frozenMargin + o.frozenFee);
    } else {
        decimal128& closable = o.isLong ? s.longClosable : s.shortClosable;
        closable = closable - o.qty;
    }
}

bool FutureManager::openPosition(long long orderId, const std::string& symbol, SecurityData fill, bool isTaker) {
    Security& s = security(symbol);
    SecurityOrder& o = s.orderOf(orderId);
    decimal128 q = fill.qty, p = fill.price;
    // The margin the position takes with this fill, at the last price (the fill's own before any).
    decimal128 lastPrice = s.priced ? s.lastPrice : p;
    // Margin is re-targeted for the whole position including this fill; held is the extra margin
    // needed and comes out positive because both values are negative.
    decimal128 target = neg((s.longQty + s.shortQty + q) * lastPrice * s.marginPerValue);
    decimal128 held = s.heldMargin - target;
    // The shares of the order's margin and fee that this fill frees; the last fill frees all that is left.
    bool last = finishesOrder(o, q);
    // With marginPerValue 0.1, an order for 5 at 100 froze -50. A first fill of 2 on an unpriced
    // symbol needs 20 and frees 20, so the margin part of cashChange is 0; at a last price of 110
    // it needs 22, and cash loses 2.
    decimal128 frozen = last ? neg(o.frozenMargin) : o.price * q * s.marginPerValue;
    decimal128 release =
        last ? neg(o.frozenFee) : q * s.feePerQty * s.maxFeeRate + o.price * q * s.feePerValue * s.maxFeeRate;
    decimal128 fee = s.getFee(q, p, isTaker ? s.takerRate : s.makerRate);
    decimal128 cashChange = (frozen - held) + (release + fee);
    // A fill the cash cannot pay for is not booked.
    if (pnl.cash + cashChange < decimal128()) return false;
    takeFirstPrice(s, p);
    bool isLong = o.isLong;
    (isLong ? s.longLayers : s.shortLayers).push_back(fill);
    s.updateStatistics(isLong, fill);
    decimal128& todayVolume = isLong ? s.todayBuyVolume : s.todaySellVolume;
    decimal128& todayValue = isLong ? s.todayBuyValue : s.todaySellValue;
    todayVolume = todayVolume + q;
    todayValue = todayValue + q * p * s.multiplier;
    // A long gains when the last price is above the fill, and a short gains when it is below.
    decimal128 f = isLong ? (s.lastPrice - p) * q * s.multiplier : (p - s.lastPrice) * q * s.multiplier;
    s.floatingPnl = s.floatingPnl + f;
    o.filledQty = o.filledQty + q;
    o.filledValue = o.filledValue + q * p;
    o.frozenFee = o.frozenFee + release;
    o.frozenMargin = o.frozenMargin + frozen;
    decimal128& closable = isLong ? s.longClosable : s.shortClosable;
    closable = closable + q;
    // heldMargin is set directly rather than through rebookMargin, because held already brought
    // the change into cashChange.
    s.heldMargin = target;
    Pnl change;
    change.cash = cashChange;
    change.fee = fee;
    change.floatingPnl = f;
    change.realizedPnl = fee;
    change.margin = neg(held);
    pnl += change;
    return true;
}

SecurityOrder FutureManager::closePosition(long long orderId, const std::string& symbol, SecurityData fill,
                                           bool isTaker) {
    // The security books the close, and its change is then added to the manager's totals.
    auto [change, order] = security(symbol).closeFuturePosition(orderId, fill, isTaker);
    pnl += change;
    return order;
}

int FutureManager::mark(Security& s, decimal128 price) {
    // A missing price is no price: the symbol keeps its last one, and nothing is re-margined.
    if (!isMarketPrice(price)) return 0;
    s.priced = true;
    Pnl change;
    bool held = s.longQty.raw > 0 || s.shortQty.raw > 0;
    // Re-margining happens only on a real price change with something held, and cash moves by the
    // margin change alone, not the floating change.
    if (price != s.lastPrice) {
        s.lastPrice = price;
        if (held) {
            decimal128 prev = s.floatingPnl;
            s.floatingPnl = ((price - s.longAvgPrice) * s.longQty + (s.shortAvgPrice - price) * s.shortQty) *
                            s.multiplier;
            change.floatingPnl = s.floatingPnl - prev;
            decimal128 m = s.rebookMargin();
            change.margin = m;
            change.cash = m;
        }
    }
    // With nothing held, the new price is kept but no totals change.
    if (!held) return 0;
    pnl += change;
    // 3 signals that cash went negative after marking a held position; otherwise the result is 0.
    return pnl.cash < decimal128() ? 3 : 0;
}

}  // namespace qrn::BacktestPlugin::crypto
