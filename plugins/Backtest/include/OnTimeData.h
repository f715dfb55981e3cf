// The strategy's onTimer schedule: calls at fixed times of day (a SECOND-keyed
// dictionary of functions) or, on daily bars, on fixed dates.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

struct OnTimeInfo {
    bool active = true;  // until it fired or was switched off as already past
    int timeOfDay = 0;   // ms since midnight
    FunctionDefSP callback;
};

struct OnTimeData {
    bool isDayFrequency = false;
    std::unordered_map<int, std::vector<OnTimeInfo>> schedule;  // day (since 1970-01-01) -> due calls
    std::unordered_set<int> dates;                               // date form
    FunctionDefSP dateCallback;                                  // date form
};

// Seconds since midnight -> function for the time form; empty for the date form, which fills `data`.
std::unordered_map<int, FunctionDefSP> setOnTimeCallback(const ConstantSP& onTimer, bool dailyBars,
                                                         OnTimeData& data);
// Schedules the day's calls, seeding its night-trading calls on the calendar days since `previousDay`
// (the previous trade day; on the first day the 20 days before it), and switches off those already
// past at `timestamp` (ms; 0 for none). Days are counted since 1970-01-01.
void updateOnTime(int day, int previousDay, OnTimeData& data,
                  const std::unordered_map<int, FunctionDefSP>& callbacks, long long timestamp);

}  // namespace qrn::BacktestPlugin
