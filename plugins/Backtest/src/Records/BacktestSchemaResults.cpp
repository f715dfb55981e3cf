// Result-table column lists: positions, portfolios, return summaries, statistics.
#include "BacktestSchema.h"
#include "BacktestSchemaTypes.h"

namespace qrn::BacktestPlugin {
using namespace SchemaTypes;

namespace {
// The list with "tradeDate" DATE inserted at position `at`.
ColNames withTradeDate(ColNames names, size_t at) {
    // The list is taken by value, so the shared constant passed in stays unchanged; `at` must not
    // exceed the list's size. With at = 1, {"symbol", "lastDayLongPosition", ...} becomes
    // {"symbol", "tradeDate", "lastDayLongPosition", ...}.
    names.insert(names.begin() + at, "tradeDate");
    return names;
}
// Inserts DT at the same index, so calling the names and types overloads with one `at` keeps names
// and types aligned.
ColTypes withTradeDate(ColTypes types, size_t at) {
    types.insert(types.begin() + at, DT);
    return types;
}
Fields withTradeDate(Fields fields, size_t at) {
    // The new field carries 0 as its third member, like every field written out in these lists.
    fields.insert(fields.begin() + at, Field{"tradeDate", DT, 0});
    return fields;
}
// Returns a copy of head with tail appended after its last entry; head itself is not changed.
Fields plus(Fields head, std::initializer_list<Field> tail) {
    head.insert(head.end(), tail);
    return head;
}
}  // namespace

// Eleven names aligned with eleven types: volumes and positions are L, values and average prices
// D.
const ColNames positionColNames{"symbol",        "lastDayLongPosition", "lastDayShortPosition", "longPosition",
                                "longPositionAvgPrice", "shortPosition", "shortPositionAvgPrice",
                                "todayBuyVolume", "todayBuyValue",     "todaySellVolume",      "todaySellValue"};
const ColTypes positionColTypes{S, L, L, L, D, L, D, L, D, L, D};
// Twelve columns with tradeDate second; positionColNames is defined above, so it is already set
// when this runs at static initialisation.
const ColNames dailyPositionColNames = withTradeDate(positionColNames, 1);
const ColTypes dailyPositionColTypes = withTradeDate(positionColTypes, 1);
// Seventeen names aligned with seventeen types; only the two lastDay and current long positions
// and todayBuyVolume are L, every later figure from totalValue to DV01 is D.
const ColNames bondPositionColNames{"symbol",         "lastDayLongPosition", "longPosition", "longPositionAvgPrice",
                                    "todayBuyVolume", "todayBuyValue",       "totalValue",   "accruedInterest",
                                    "fullBondPrice",  "lastPrice",           "yield",        "interestIncome",
                                    "floatingProfit", "realizedProfit",      "duration",     "convexity",
                                    "DV01"};
const ColTypes bondPositionColTypes{S, L, L, D, L, D, D, D, D, D, D, D, D, D, D, D, D};
// Inserting at index 1 keeps symbol first and puts tradeDate second, matching
// dailyPositionColNames.
const ColNames bondDailyPositionColNames = withTradeDate(bondPositionColNames, 1);
const ColTypes bondDailyPositionColTypes = withTradeDate(bondPositionColTypes, 1);
// Eighteen columns with tradeDate already written in at index 1, so no withTradeDate call is
// needed.
const ColNames marginDailyPositionColNames{
    "symbol",          "tradeDate",        "lastDayMarginSecuPosition", "lastDayMarginDebt",
    "lastDaySecuLendingDebt", "marginSecuPosition", "marginSecuAvgPrice", "marginBuyPosition",
    "marginBuyValue",  "secuLendingPosition", "secuLendingSellValue",   "closePrice",
    "longConcentration", "shortConcentration", "marginBuyProfit",       "secuLendingProfit",
    "financialFee",    "secuLendingFee"};
const ColTypes marginDailyPositionColTypes{S, DT, L, D, D, L, D, L, D, L, D, D, D, D, D, D, D, D};
// Seven names, seven types: S, then alternating L positions and D values.
const ColNames marginSecuPositionColNames{"symbol",   "lastDayLongPosition", "lastDayBuyValue", "longPosition",
                                          "buyValue", "todayBuyVolume",      "todayBuyValue"};
const ColTypes marginSecuPositionColTypes{S, L, D, L, D, L, D};
// Ten names, ten types; lastDayMarginDebt and the last two columns are D.
const ColNames marginBuyPositionColNames{"symbol",         "lastDayLongPosition", "lastDayBuyValue",
                                         "lastDayMarginDebt", "longPosition",    "buyValue",
                                         "todayBuyVolume", "todayBuyValue",       "marginBuyProfit",
                                         "financialFee"};
const ColTypes marginBuyPositionColTypes{S, L, D, D, L, D, L, D, D, D};
// The securities-lending columns have the margin-buy kinds in the same order, S, L, D, D, L, D, L,
// D, D, D, so that type list is reused.
const ColNames secuLendingPositionColNames{"symbol",          "lastDayShortPosition", "lastDayShortValue",
                                           "lastDaySecuLendingDebt", "shortPosition", "shortValue",
                                           "todayShortVolume", "todayShortValue",     "secuLendingProfit",
                                           "secuLendingFee"};
const ColTypes secuLendingPositionColTypes = marginBuyPositionColTypes;
// Thirteen columns: symbol, an S assetType, then tradeDate as DT, then the eleven figures of the
// daily position list.
const ColNames multiDailyPositionColNames{"symbol",        "assetType",      "tradeDate",      "lastDayLongPosition",
                                          "lastDayShortPosition", "longPosition", "longPositionAvgPrice",
                                          "shortPosition", "shortPositionAvgPrice", "todayBuyVolume",
                                          "todayBuyValue", "todaySellVolume", "todaySellValue"};
const ColTypes multiDailyPositionColTypes{S, S, DT, L, L, L, D, L, D, L, D, L, D};
// Twelve fields; every quantity, value and price is DEC, only symbol and accountType are S.
const Fields gCryptocurrencyPositionFields{
    {"symbol", S, 0},           {"accountType", S, 0},    {"lastDayLongPosition", DEC, 0},
    {"lastDayShortPosition", DEC, 0}, {"longPosition", DEC, 0}, {"longPositionAvgPrice", DEC, 0},
    {"shortPosition", DEC, 0},  {"shortPositionAvgPrice", DEC, 0}, {"todayBuyVolume", DEC, 0},
    {"todayBuyValue", DEC, 0},  {"todaySellVolume", DEC, 0},       {"todaySellValue", DEC, 0}};
// Index 2 places tradeDate after symbol and accountType, giving thirteen fields.
const Fields gCryptocurrencyPositionHistoryFields = withTradeDate(gCryptocurrencyPositionFields, 2);

// Thirteen columns: a DT date, then doubles only.
const ColNames stockTotalPortfoliosColNames{"tradeDate",  "floatingPnl", "realizedPnl", "totalPnl", "cash",
                                            "totalMarketValue", "totalEquity", "netValue", "totalReturn",
                                            "ratio",      "pnl",         "totalFee",    "frozenFunds"};
const ColTypes stockTotalPortfoliosColTypes{DT, D, D, D, D, D, D, D, D, D, D, D, D};
// Also a date and twelve doubles, so the stock type list fits; only the names and their order
// differ.
const ColNames futuresTotalPortfoliosColNames{"tradeDate", "margin",      "floatingPnl", "realizedPnl", "totalPnl",
                                              "cash",      "totalEquity", "marginRatio", "pnl",         "netValue",
                                              "totalReturn", "ratio",     "totalFee"};
const ColTypes futuresTotalPortfoliosColTypes = stockTotalPortfoliosColTypes;
// Fourteen columns, one more than the stock list, so it needs its own type list of DT and thirteen
// D.
const ColNames optionTotalPortfoliosColNames{"tradeDate", "margin",   "floatingPnl", "realizedPnl", "totalPnl",
                                             "totalMarketValue",  "cash", "totalEquity", "marginRatio", "pnl",
                                             "netValue",  "totalReturn", "ratio",    "totalFee"};
const ColTypes optionTotalPortfoliosColTypes{DT, D, D, D, D, D, D, D, D, D, D, D, D, D};
// A date followed by doubles only; frozenFunds is the last column, as in the stock portfolio list.
const ColNames marginTotalPortfoliosColNames{
    "tradeDate",        "lineOfCredit",       "availableCash",   "lastDayMarginDebt", "lastDaySecuLendingDebt",
    "marginSecuMarketValue", "marginDebt",    "secuLendingSellValue", "marginBalance", "secuLendingDebt",
    "financialFee",     "secuLendingFee",     "maintenanceMargin", "availableMarginBalance", "totalMarketValue",
    "totalEquity",      "netValue",           "totalReturn",     "yield",             "pnl",
    "frozenFunds"};
const ColTypes marginTotalPortfoliosColTypes{DT, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D};
// Nine columns: a DT date and eight D figures.
const ColNames bondTotalPortfoliosColNames{"tradeDate", "cash",  "totalMarketValue", "totalEquity", "netValue",
                                           "totalReturn", "ratio", "pnl",            "totalProfit"};
const ColTypes bondTotalPortfoliosColTypes{DT, D, D, D, D, D, D, D, D};
// Date first, then an S assetType; after these two, every column is D.
const ColNames multiTotalPortfoliosColNames{"tradeDate",   "assetType", "margin",      "floatingPnl",
                                            "realizedPnl", "totalPnl",  "cash",        "totalMarketValue",
                                            "totalEquity", "marginRatio", "pnl",       "netValue",
                                            "totalReturn", "ratio",     "totalFee",    "frozenFunds"};
const ColTypes multiTotalPortfoliosColTypes{DT, S, D, D, D, D, D, D, D, D, D, D, D, D, D, D};
// Money amounts are DEC, while marginRatio, netValue, totalReturn and ratio are D.
const Fields gCryptocurrencyEquityFields{
    {"tradeDate", DT, 0},    {"accountType", S, 0}, {"margin", DEC, 0},     {"floatingPnl", DEC, 0},
    {"realizedPnl", DEC, 0}, {"totalPnl", DEC, 0},  {"cash", DEC, 0},       {"marketValue", DEC, 0},
    {"totalEquity", DEC, 0}, {"marginRatio", D, 0}, {"pnl", DEC, 0},        {"netValue", D, 0},
    {"totalReturn", D, 0},   {"ratio", D, 0},       {"totalFee", DEC, 0},   {"totalFundingFee", DEC, 0}};

// Fourteen D fields shared by the schemas below.
const Fields returnSummarySchema{
    {"totalReturn", D, 0}, {"annualReturn", D, 0}, {"annualVolatility", D, 0}, {"annualSkew", D, 0},
    {"annualKur", D, 0},   {"sharpeRatio", D, 0},  {"maxDrawdown", D, 0},      {"drawdownRatio", D, 0},
    {"beta", D, 0},        {"alpha", D, 0},        {"annualExcessReturn", D, 0}, {"benchmarkReturn", D, 0},
    {"turnoverRate", D, 0}, {"dailyWinningRate", D, 0}};
// Fifteen fields: the shared fourteen plus maxMarginRatio last.
const Fields futuresReturnSummarySchema = plus(returnSummarySchema, {{"maxMarginRatio", D, 0}});
// Seventeen fields: the shared fourteen plus three fee columns.
const Fields marginReturnSummarySchema =
    plus(returnSummarySchema, {{"totalFee", D, 0}, {"financialFee", D, 0}, {"secuLendingFee", D, 0}});
// Nineteen fields; this reads marginReturnSummarySchema, which is defined just above and so
// already initialised.
const Fields marginBottomReturnSummarySchema =
    plus(marginReturnSummarySchema, {{"bottomRet", D, 0}, {"bottomExcessRet", D, 0}});
// Written out rather than built with plus: it starts with accountType, has no benchmarkReturn, and
// ends with maxMarginRatio.
const Fields cryptoReturnSummarySchema{
    {"accountType", S, 0}, {"totalReturn", D, 0},  {"annualReturn", D, 0},  {"annualVolatility", D, 0},
    {"annualSkew", D, 0},  {"annualKur", D, 0},    {"sharpeRatio", D, 0},   {"maxDrawdown", D, 0},
    {"drawdownRatio", D, 0}, {"beta", D, 0},       {"alpha", D, 0},         {"annualExcessReturn", D, 0},
    {"turnoverRate", D, 0}, {"dailyWinningRate", D, 0}, {"maxMarginRatio", D, 0}};
// assetType first, then the fifteen futures summary names in the same order; sixteen S and D types
// below.
const ColNames multiReturnSummaryColNames{"assetType",   "totalReturn",     "annualReturn", "annualVolatility",
                                          "annualSkew",  "annualKur",       "sharpeRatio",  "maxDrawdown",
                                          "drawdownRatio", "beta",          "alpha",        "annualExcessReturn",
                                          "benchmarkReturn", "turnoverRate", "dailyWinningRate", "maxMarginRatio"};
const ColTypes multiReturnSummaryColTypes{S, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D};

const ColNames todayPnlColNames{"symbol", "pnl", "todayPnl"};
const ColTypes todayPnlColTypes{S, D, D};
// Fourteen columns: symbol, tradeDate, then four volume, value and average-price triples, each L,
// D, D.
const ColNames todayTradingStatisticsColNames{
    "symbol",                  "tradeDate",               "todayBuyOpenTradeVolume", "todayBuyOpenTradeValue",
    "todayBuyOpenAvgPrice",    "todaySellOpenTradeVolume", "todaySellOpenTradeValue", "todaySellOpenAvgPrice",
    "todaySellCloseTradeVolume", "todaySellCloseTradeValue", "todaySellCloseAvgPrice", "todayBuyCloseTradeVolume",
    "todayBuyCloseTradeValue", "todayBuyCloseAvgPrice"};
const ColTypes todayTradingStatisticsColTypes{S, DT, L, D, D, L, D, D, L, D, D, L, D, D};

const std::string strategyKey = "strategy";

}  // namespace qrn::BacktestPlugin
