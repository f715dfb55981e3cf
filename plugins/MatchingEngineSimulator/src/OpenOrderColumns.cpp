/*
 * Defines the open-order and snapshot output column layouts. The names and types lists must stay
 * aligned index by index: eight base columns, plus six more when queue position is on. Each layout
 * is built into function-local statics on the first call, which C++ initializes once even under
 * concurrent first calls, and is returned by reference.
 */
#include "OpenOrderColumns.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

std::vector<std::string> names(bool withPosition) {
    // Position i here matches position i in types(): orderId is DT_LONG, direction is DT_INT and
    // isMatching is DT_BOOL.
    std::vector<std::string> v{"orderId", "timestamp", "symbol", "price", "totalQty", "openQty", "direction",
                               "isMatching"};
    if (withPosition)
        v.insert(v.end(), {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                           "priorOpenVolumeAtOrderPrice", "depthWithBetterPrice", "updateTime"});
    return v;
}

std::vector<DATA_TYPE> types(bool withPosition) {
    std::vector<DATA_TYPE> v{DT_LONG, DT_TIMESTAMP, DT_STRING, DT_DOUBLE, DT_LONG, DT_LONG, DT_INT, DT_BOOL};
    if (withPosition) v.insert(v.end(), {DT_LONG, DT_LONG, DT_LONG, DT_LONG, DT_INT, DT_TIMESTAMP});
    return v;
}

}  // namespace

const std::vector<std::string>& openOrderNames(bool withPosition) {
    static const std::vector<std::string> plain = names(false);
    static const std::vector<std::string> positioned = names(true);
    return withPosition ? positioned : plain;
}

const std::vector<DATA_TYPE>& openOrderTypes(bool withPosition) {
    static const std::vector<DATA_TYPE> plain = types(false);
    static const std::vector<DATA_TYPE> positioned = types(true);
    return withPosition ? positioned : plain;
}

const std::vector<std::string>& snapshotOutputNames() {
    // Thirteen names; no matching types list is defined in this file.
    static const std::vector<std::string> v{"symbol",   "timestamp", "avgBidPrice", "avgOfferPrice", "totalBidQty",
                                            "totalOfferQty", "bidPrice", "bidQty", "offerPrice", "offerQty",
                                            "lastPrice", "highPrice", "lowPrice"};
    return v;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
