// Trading calendars. No exchange holiday table ships with the engine: every
// market's trading days are its weekdays.
#include "FunctionSupport.h"
#include "TemporalSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

int dayArg(const ConstantSP& v, const char* what) {
    if (!v->isScalar() || v->isNull() || v->getType() != DT_DATE)
        fail("getMarketCalendar", std::string(what) + " must be a non-null DATE scalar");
    return v->getInt();
}

// getMarketCalendar(market, start, end): the weekdays in [start, end].
ConstantSP getMarketCalendar(Heap*, Args& a) {
    std::string market = requireText(a[0], "getMarketCalendar", "The market");
    if (market.empty()) fail("getMarketCalendar", "The market must not be empty");
    int start = dayArg(a[1], "The start date"), end = dayArg(a[2], "The end date");
    std::vector<long long> days;
    for (int d = start; d <= end; ++d)
        if (weekdayOf(d) < 5) days.push_back(d);
    return makeTemporal(DT_DATE, days, false);
}

}  // namespace

const Family calendarFunctions{{
    {"getMarketCalendar", &getMarketCalendar, 3, 3, Kind::Scalar},
}};

}  // namespace qrn::builtin
