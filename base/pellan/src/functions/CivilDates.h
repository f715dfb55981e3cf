// Days since 1970-01-01 from a proleptic Gregorian date and back, for the
// text readers and writers.
#pragma once

namespace qrn::builtin {

// Treats the year as starting in March, so February's leap day ends the year, then counts whole
// 400-year eras of 146097 days, using floor division so negative years work. For 1970-01-01: y
// becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080 is exactly 719468, so the
// result is 0.
constexpr long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct CivilDate {
    long long year;
    unsigned month, day;
};

// Inverts daysFromCivil with the same March-based eras. Day 0 traces back to doe 135080, yoe 369,
// mp 10, which gives 1970-01-01.
constexpr CivilDate civilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool validDate(long long y, unsigned m, unsigned d) {
    if (m < 1 || m > 12 || d < 1) return false;
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule. C++ remainders keep it right for negative years, since -4 % 4 is 0 and
    // -1 % 4 is -1.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap);
}

}  // namespace qrn::builtin
