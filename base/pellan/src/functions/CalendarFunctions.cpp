// Trading calendars. No exchange holiday table ships with the engine: every
// market's trading days are its weekdays.
#include "FunctionSupport.h"
#include "TemporalSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

int dayArg(const Call& c, const ConstantSP& v, const char* what) {
    if (!v->isScalar() || v->isNull() || v->getType() != DT_DATE) c.fail(std::string(what) + " must be a non-null DATE scalar");
    return v->getInt();
}

// getMarketCalendar(market, start, end): the weekdays in [start, end].
ConstantSP getMarketCalendar(Call& c) {
    std::string market = requireText(c[0], c.name, "The market");
    if (market.empty()) c.fail("The market must not be empty");
    int start = dayArg(c, c[1], "The start date"), end = dayArg(c, c[2], "The end date");
    std::vector<long long> days;
    for (int d = start; d <= end; ++d)
        if (weekdayOf(d) < 5) days.push_back(d);
    return makeTemporal(DT_DATE, days, false);
}

}  // namespace

const Family calendarFunctions{{
    fn<"getMarketCalendar", &getMarketCalendar>(3, 3, Kind::Scalar, "getMarketCalendar(market, start, end)"),
}};

}  // namespace qrn::builtin
