// Which rows each built-in reads (ScriptInterpreter.h, RowReading). A name left out of both tables is
// Unknown: callers that split rows by key refuse it rather than run it over rows of several keys.
#include <string>
#include <unordered_set>

#include "ScriptInterpreter.h"

namespace qrn::script {

namespace {

// Row i of the result reads row i of each vector argument only (scalar arguments apply to every row).
// Lookups (find, binsrch, asof, at, in, slice, lowerBound) are element-wise in the values looked up; the
// vector searched must not be a column, which callers check apart, as for the bins of digitize, the
// coefficients of the polynomials and the session starts of dailyAlignedBar.
const std::unordered_set<std::string>& sameRowFunctions() {
    static const std::unordered_set<std::string> names{
        // arithmetic, comparison, logic and bits; the operators' own names too
        "add", "sub", "mul", "div", "ratio", "mod", "pow", "neg", "not", "and", "or", "xor", "eq", "ne", "gt", "ge",
        "lt", "le", "bitAnd", "bitOr", "bitXor", "lshift", "rshift", "between", "like", "ilike",
        "nullCompare", "eqFloat", "+_2", "-_2", "-_1", "*_2", "/_2", "\\_2", "%_2", "^_2", "&_2", "|_2", "<_2",
        "<=_2", ">_2", ">=_2", "==_2", "!=_2",
        // math
        "abs", "signum", "signbit", "sqrt", "cbrt", "square", "reciprocal", "exp", "exp2", "expm1", "log", "log2",
        "log10", "log1p", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh",
        "atanh", "deg2rad", "rad2deg", "floor", "ceil", "round", "clip", "nanInfFill", "isNanInf", "complex",
        "highDouble", "lowDouble", "highLong", "lowLong", "bucket", "digitize", "maxIgnoreNull", "minIgnoreNull",
        // a polynomial at each value; func at each value (derivative), of each row's elements (each, loop) or
        // of each row of an array vector (byRow)
        "poly1d", "polynomial", "polyPredict", "derivative", "each", "loop", "ploop", "byRow",
        // distributions at each value
        "cdfBeta", "cdfBinomial", "cdfChiSquare", "cdfExp", "cdfF", "cdfGamma", "cdfKolmogorov", "cdfLogistic",
        "cdfNormal", "cdfPoisson", "cdfStudent", "cdfUniform", "cdfWeibull", "cdfZipf", "invBeta", "invBinomial",
        "invChiSquare", "invExp", "invF", "invGamma", "invLogistic", "invNormal", "invPoisson", "invStudent",
        "invUniform", "invWeibull",
        // nulls and choices
        "iif", "isNull", "isValid", "ifNull", "ifValid", "nullFill", "nullIf", "coalesce", "mask", "replace",
        "conditionalFilter",
        // casts
        "cast", "bool", "char", "short", "int", "long", "float", "double", "string", "symbol", "blob", "date",
        "month", "time", "minute", "second", "datetime", "timestamp", "nanotime", "nanotimestamp", "datehour",
        "uuid", "ipaddr", "int128", "decimal32", "decimal64", "decimal128", "asis", "parseInt", "parseInteger",
        "hex", "copy", "deepCopy", "point", "fixedLengthArrayVector", "decimalMultiply", "jsonExtract",
        // text
        "concat", "format", "decimalFormat", "temporalFormat", "temporalParse", "lower", "upper", "initcap", "left",
        "right", "substr", "substru", "strlen", "strlenu", "strpos", "strReplace", "trim", "ltrim", "rtrim", "strip",
        "lpad", "rpad", "startsWith", "endsWith", "charAt", "regexCount", "regexFind", "regexFindStr",
        "regexReplace", "isAlNum", "isAlpha", "isDigit", "isLower", "isUpper", "isTitle", "isSpace", "isNumeric",
        "wc", "md5", "crc32", "base64Encode", "base64Decode", "toUTF8", "fromUTF8", "convertEncode",
        "encodeShortGenomeSeq", "decodeShortGenomeSeq", "makeKey", "makeSortedKey", "hashBucket", "repeat", "split",
        // calendar
        "year", "monthOfYear", "dayOfMonth", "dayOfWeek", "dayOfYear", "daysInMonth", "weekday", "weekOfYear",
        "weekOfMonth", "lastWeekOfMonth", "hour", "hourOfDay", "minuteOfHour", "secondOfMinute", "millisecond",
        "microsecond", "nanosecond", "isLeapYear", "isMonthStart", "isMonthEnd", "isQuarterStart", "isQuarterEnd",
        "isYearStart", "isYearEnd", "monthBegin", "monthEnd", "quarterBegin", "quarterEnd", "yearBegin", "yearEnd",
        "semiMonthBegin", "semiMonthEnd", "weekBegin", "weekEnd", "businessDay", "businessMonthBegin",
        "businessMonthEnd", "businessQuarterBegin", "businessQuarterEnd", "businessYearBegin", "businessYearEnd",
        "fy5253", "fy5253Quarter", "temporalAdd", "concatDateTime", "convertTZ", "gmtime", "localtime", "bar",
        "dailyAlignedBar",
        // across the arguments of one row
        "rowSum", "rowSum2", "rowAvg", "rowMax", "rowMin", "rowProd", "rowVar", "rowVarp", "rowStd", "rowStdp",
        "rowSkew", "rowKurtosis", "rowAnd", "rowOr", "rowXor", "rowImax", "rowImin", "rowImaxLast", "rowIminLast",
        "rowCount", "rowSize", "rowWsum", "rowWavg", "rowDot", "rowEuclidean", "rowTanimoto", "rowCorr",
        "rowCovar", "rowBeta", "rowAt", "rowRank", "rowDenseRank", "rowMove", "rowPrev", "rowNext",
        // lookups in the vector searched
        "find", "binsrch", "asof", "at", "in", "slice", "lowerBound"};
    return names;
}

// A series whose row i reads rows 0..i: cumulative, moving (by rows or by time), lagged and recursive.
const std::unordered_set<std::string>& earlierRowsFunctions() {
    static const std::unordered_set<std::string> names{
        "prev", "move", "tmove", "deltas", "ratios", "percentChange", "ffill", "ffill!", "trueRange", "eachPre",
        // cumulative
        "cumsum", "cumsum2", "cumsum3", "cumsum4", "cumavg", "cumprod", "cumcount", "cummax", "cummin", "cumvar",
        "cumvarp", "cumstd", "cumstdp", "cumwsum", "cumwavg", "cumcovar", "cumcorr", "cumbeta", "cumnunique",
        "cummed", "cummdd", "cumPositiveStreak", "cumfirstNot", "cumlastNot", "cumrank", "cumpercentile",
        // moving by rows
        "moving", "mavg", "msum", "msum2", "mvar", "mvarp", "mstd", "mstdp", "mcount", "mfirst", "mlast", "mmax",
        "mmin", "mprod", "mskew", "mkurtosis", "mmed", "mpercentile", "mwsum", "mwavg", "mcovar", "mcorr", "mbeta",
        "mrank", "mfirstNot", "mlastNot", "mifirstNot", "milastNot", "mimax", "mimaxLast", "mimin", "miminLast",
        "mmad", "mmaxPositiveStreak", "mTopRange", "mLowRange", "linearTimeTrend",
        "mavgTopN", "msumTopN", "mstdTopN", "mstdpTopN", "mvarTopN", "mvarpTopN", "mcorrTopN", "mcovarTopN",
        "mbetaTopN", "mwsumTopN", "mpercentileTopN",
        // moving by time
        "tmoving", "tmsum", "tmsum2", "tmavg", "tmmax", "tmmin", "tmcount", "tmprod", "tmvar", "tmvarp", "tmstd",
        "tmstdp", "tmskew", "tmkurtosis", "tmmed", "tmfirst", "tmlast", "tmpercentile", "tmrank", "tmcovar",
        "tmcorr", "tmbeta", "tmwsum", "tmwavg", "tmTopRange", "tmLowRange",
        // smoothing and indicators
        "ema", "ewmMean", "ewmVar", "ewmStd", "ewmCov", "ewmCorr", "ma", "sma", "wma", "trima", "dema", "tema",
        "wilder", "kama", "t3", "gema", "talib",
        // runs and states
        "topRange", "lowRange", "sumbars", "valueChanged", "segment", "rowNo", "prevState", "volumeBar",
        // recursive: row i from the results before it
        "iterate", "accumulate", "dynamicGroupCumcount", "dynamicGroupCumsum", "stateIterate", "conditionalIterate",
        "genericStateIterate", "genericTStateIterate",
        // null until the first row where every series has a value
        "talibNull"};
    return names;
}

}  // namespace

RowReading rowReadingOf(const std::string& name) {
    if (sameRowFunctions().count(name)) return RowReading::SameRow;
    if (earlierRowsFunctions().count(name)) return RowReading::EarlierRows;
    return RowReading::Unknown;
}

RowReading rowReadingOfCall(const std::string& name, size_t argCount) {
    if (argCount == 2 && (name == "max" || name == "min")) return RowReading::SameRow;
    return rowReadingOf(name);
}

}  // namespace qrn::script
