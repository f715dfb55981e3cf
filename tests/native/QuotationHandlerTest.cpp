// The tick-quotation handler: records parsed from their text form, refused
// whole when a field does not parse, and handed out as a table, by symbol,
// and with indicator columns.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "ExceptionText.h"
#include "QuotationHandler.h"
#include "Scalar.h"
#include "Table.h"
#include "Util.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {
namespace quotation_handler_test {

// symbol, timestamp, sourceType, price, qty, flag, bids (DOUBLE[]), sizes (LONG[]), day, level
TableSP schema() {
    // Ten columns, with array types formed by adding ARRAY_TYPE_BASE to DOUBLE and LONG. Column
    // indexes in the tests follow this order.
    return Util::createTable({"symbol", "timestamp", "sourceType", "price", "qty", "flag", "bids", "sizes", "day", "level"},
                             std::vector<DATA_TYPE>{DT_SYMBOL, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_BOOL,
                                                    static_cast<DATA_TYPE>(DT_DOUBLE + ARRAY_TYPE_BASE),
                                                    static_cast<DATA_TYPE>(DT_LONG + ARRAY_TYPE_BASE), DT_DATE,
                                                    DT_SHORT},
                             0, 0);
}

QuotationHandler handler() {
    QuotationHandler h;
    h.setSchema(nullptr, schema(), 0, 2, 0);
    return h;
}

// Fields are comma-separated in schema order, array elements are blank-separated, and 1e1 is read
// as 10.0.
TEST(QuotationHandler, ParsesEveryFieldKindIntoATableOfTheSchema) {
    QuotationHandler h = handler();
    h.appendCombineQuotation("000001.XSHE,1704159000500,0,10.25,300,1,10.2 10.1,100 200,19724,3");
    h.appendCombineQuotation("600000.XSHG,1704159000600,1,1e1,-5,0,,,19724,-7");
    // Empty scalar fields become null. Single elements form one-element arrays.
    h.appendCombineQuotation("000001.XSHE,1704159000700,0,,,,1.5,7,,");
    EXPECT_EQ(h.rows(), 3);
    TableSP t = h.getTable();
    ASSERT_EQ(t->size(), 3);
    EXPECT_EQ(t->getColumnType(0), DT_SYMBOL);
    EXPECT_EQ(t->getColumn(0)->getString(1), "600000.XSHG");
    EXPECT_EQ(t->getColumn(1)->getLong(0), 1704159000500LL);
    EXPECT_EQ(t->getColumn(2)->getInt(1), 1);
    EXPECT_DOUBLE_EQ(t->getColumn(3)->getDouble(1), 10.0);
    EXPECT_EQ(t->getColumn(4)->getLong(1), -5);
    EXPECT_TRUE(t->getColumn(5)->getBool(0));
    EXPECT_EQ(t->getColumn(9)->getShort(1), -7);
    // Empty fields are null; empty array fields are empty arrays.
    for (int c : {3, 4, 5, 8, 9}) EXPECT_TRUE(t->getColumn(c)->get(2)->isNull()) << c;
    EXPECT_EQ(t->getColumn(6)->get(0)->size(), 2);
    EXPECT_DOUBLE_EQ(t->getColumn(6)->get(0)->getDouble(1), 10.1);
    // An empty array field is an empty array, not a null.
    EXPECT_EQ(t->getColumn(6)->get(1)->size(), 0);
    EXPECT_EQ(t->getColumn(7)->get(0)->getLong(1), 200);
    EXPECT_EQ(t->getColumn(7)->get(2)->getLong(0), 7);
    // The table is a copy: later records do not change it.
    h.appendCombineQuotation("000002.XSHE,1704159000800,1,1,1,0,,,19724,1");
    EXPECT_EQ(t->size(), 3);
    EXPECT_EQ(h.getTable()->size(), 4);
}

TEST(QuotationHandler, ABadRecordIsRefusedWholeWithItsText) {
    QuotationHandler h = handler();
    h.appendCombineQuotation("A,1,0,1,1,1,,,1,1");
    // The field count must match the schema exactly, and a trailing comma counts as one more empty
    // field. Every refusal quotes the whole record text.
    for (std::string body : {"A,1,0,1,1,1,,,1",            // a field missing
                             "A,1,0,1,1,1,,,1,1,1",         // a field too many
                             "A,1,0,1,1,1,,,1,1,",          // an empty field too many
                             "A",                           // the first field alone
                             "",                            // no field
                             "A,x,0,1,1,1,,,1,1",           // not a number
                             "A,1,0,1.5.2,1,1,,,1,1",       // not a decimal
                             "A,1,0,1,1,2,,,1,1",           // BOOL is 0 or 1
                             "A,1,0,1,1,1,1 x,,1,1",        // a bad element
                             "A,1,0,1,1,1,1  2,,1,1",       // two blanks between elements
                             "A,1,0,nan,1,1,,,1,1",         // no text forms of non-numbers
                             "A,1,99999999999,1,1,1,,,1,1",  // out of the INT range
                             "A,1,0,1,1,1,,,1,40000"}) {    // out of the SHORT range
        EXPECT_EQ(messageOf([&] { h.appendCombineQuotation(body); }), "Invalid quotation record: " + body) << body;
    }
    EXPECT_EQ(h.rows(), 1);
    TableSP t = h.getTable();
    // After the refusals every column still has the one good row, so a refused record leaves no
    // partial values in any column.
    for (int c = 0; c < t->columns(); ++c) EXPECT_EQ(t->getColumn(c)->size(), 1) << c;
    h.clear();
    EXPECT_EQ(h.rows(), 0);
    EXPECT_EQ(h.getTable()->size(), 0);
}

// A one-column record is its last field too.
TEST(QuotationHandler, AOneColumnRecordEndsAtItsFirstField) {
    // A one-column schema: "" is one empty field, which reads as null, while "12," and "," are two
    // fields.
    QuotationHandler h;
    h.setSchema(nullptr, Util::createTable({"qty"}, std::vector<DATA_TYPE>{DT_LONG}, 0, 0), 0, 0, 0);
    h.appendCombineQuotation("12");
    h.appendCombineQuotation("");
    for (std::string body : {"12,", ",", "1,2", "x"})
        EXPECT_EQ(messageOf([&] { h.appendCombineQuotation(body); }), "Invalid quotation record: " + body) << body;
    TableSP t = h.getTable();
    ASSERT_EQ(t->size(), 2);
    EXPECT_EQ(t->getColumn(0)->getLong(0), 12);
    EXPECT_TRUE(t->getColumn(0)->get(1)->isNull());
}

// Records keep their values across the buffers' growth, a refused record among them and a clear.
TEST(QuotationHandler, ManyRecordsKeepTheirValuesAcrossGrowthRefusalsAndClear) {
    QuotationHandler h = handler();
    // qty is empty (null) when i % 7 == 0, bids is "i 0.5", and sizes is always empty.
    auto record = [](int i) {
        return "S" + std::to_string(i) + "," + std::to_string(1704159000000LL + i) + ",0," + std::to_string(i) + ".5," +
               (i % 7 == 0 ? std::string() : std::to_string(-i)) + ",1," + std::to_string(i) + " 0.5,,19724," +
               std::to_string(i % 100);
    };
    // The second round refills the handler after clear, so values must survive both growth and
    // reuse.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 300; ++i) {
            h.appendCombineQuotation(record(i));
            // This record fails only at its last field, after the earlier fields (sizes "9" among
            // them) have been read. None of its values may stay behind.
            if (i == 150) EXPECT_THROW(h.appendCombineQuotation("Sx,1,0,1,1,1,7 8,9,1,x"), RuntimeException);
        }
        TableSP t = h.getTable();
        ASSERT_EQ(t->size(), 300);
        for (int i : {0, 63, 64, 150, 151, 299}) {
            EXPECT_EQ(t->getColumn(0)->getString(i), "S" + std::to_string(i));
            EXPECT_EQ(t->getColumn(1)->getLong(i), 1704159000000LL + i);
            EXPECT_DOUBLE_EQ(t->getColumn(3)->getDouble(i), i + 0.5);
            EXPECT_EQ(t->getColumn(4)->get(i)->isNull(), i % 7 == 0);
            if (i % 7 != 0) EXPECT_EQ(t->getColumn(4)->getLong(i), -i);
            EXPECT_EQ(t->getColumn(6)->get(i)->size(), 2);
            EXPECT_DOUBLE_EQ(t->getColumn(6)->get(i)->getDouble(0), i);
            EXPECT_EQ(t->getColumn(7)->get(i)->size(), 0);  // the refused record's 9 is not kept
            EXPECT_EQ(t->getColumn(9)->getShort(i), i % 100);
        }
        h.clear();
    }
}

TEST(QuotationHandler, DictionariesBySymbol) {
    QuotationHandler h = handler();
    h.appendCombineQuotation("A,1,0,1.0,10,1,,,1,1");
    h.appendCombineQuotation("B,2,1,2.0,20,1,,,1,1");
    h.appendCombineQuotation("A,3,1,3.0,30,1,,,1,1");
    // getDict keeps the latest record per symbol as a field-to-value dictionary, so A's qty is 30
    // from its second record.
    DictionarySP last = h.getDict();
    EXPECT_EQ(last->size(), 2);
    EXPECT_EQ(last->getMember(new String("A"))->getMember(new String("qty"))->getLong(), 30);
    // getTickDict gives each symbol a table of all its records in arrival order.
    DictionarySP ticks = h.getTickDict();
    TableSP a = ticks->getMember(new String("A")).getAs<Table>();
    ASSERT_EQ(a->size(), 2);
    EXPECT_EQ(a->getColumn(1)->getLong(0), 1);
    EXPECT_EQ(a->getColumn(1)->getLong(1), 3);
    EXPECT_EQ(ticks->getMember(new String("B")).getAs<Table>()->size(), 1);
}

// Every key is "k", one row per value, so the indicator values can only line up with records by
// row position.
TableSP indicator(const std::vector<double>& values, const char* name) {
    VectorSP keys = Util::createVector(DT_STRING, 0, static_cast<INDEX>(values.size()));
    VectorSP col = Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(values.size()));
    for (double v : values) {
        std::string k = "k";
        keys->appendString(&k, 1);
        col->appendDouble(&v, 1);
    }
    return Util::createTable({"symbol", name}, {keys, col});
}

TEST(QuotationHandler, IndicatorColumnsFollowTheRecords) {
    QuotationHandler h = handler();
    h.appendCombineQuotation("A,1,0,1.0,10,1,,,1,1");  // entrust
    h.appendCombineQuotation("B,2,1,2.0,20,1,,,1,1");  // trade
    h.appendCombineQuotation("A,3,1,3.0,30,1,,,1,1");  // trade
    // The indicator's value column is appended as column 10 by row. Its row count must equal the
    // handler's rows, or "Wrong indicator size." is thrown.
    TableSP t = h.getTickTableWithIndicator(indicator({0.1, 0.2, 0.3}, "ma"));
    ASSERT_EQ(t->columns(), 11);
    EXPECT_EQ(t->getColumnName(10), "ma");
    EXPECT_DOUBLE_EQ(t->getColumn(10)->getDouble(2), 0.3);
    // In the per-symbol bars, A's second row is record 2 overall, so it carries 0.3.
    EXPECT_EQ(h.getSnapshotBarDictWithIndicator(indicator({0.1, 0.2, 0.3}, "ma"))
                  ->getMember(new String("A")).getAs<Table>()->getColumn(10)->getDouble(1),
              0.3);
    EXPECT_EQ(messageOf([&] { h.getTickTableWithIndicator(indicator({0.1}, "ma")); }), "Wrong indicator size.");

    // The entrust indicator has one row per sourceType 0 record and the trade indicator one row
    // per sourceType 1 record. Each symbol's table gains both columns, null where the record is of
    // the other kind.
    DictionarySP both = h.getEntrustTradeDictWithIndicator(indicator({7.0}, "e"), indicator({8.0, 9.0}, "t"));
    TableSP a = both->getMember(new String("A")).getAs<Table>();
    ASSERT_EQ(a->columns(), 12);
    EXPECT_DOUBLE_EQ(a->getColumn(10)->getDouble(0), 7.0);  // the entrust record's row
    EXPECT_TRUE(a->getColumn(11)->get(0)->isNull());
    EXPECT_TRUE(a->getColumn(10)->get(1)->isNull());
    EXPECT_DOUBLE_EQ(a->getColumn(11)->getDouble(1), 9.0);  // the second trade record
    // A null table leaves out that indicator's column, so B's table has 11 columns. A wrong-sized
    // entrust indicator is still refused.
    DictionarySP tradesOnly = h.getEntrustTradeDictWithIndicator(TableSP(), indicator({8.0, 9.0}, "t"));
    EXPECT_EQ(tradesOnly->getMember(new String("B")).getAs<Table>()->columns(), 11);
    EXPECT_EQ(messageOf([&] { h.getEntrustTradeDictWithIndicator(indicator({7.0, 1.0}, "e"), TableSP()); }),
              "Wrong indicator size.");
}

// Numbers read as the C library reads them: the whole field, the type's range, no text forms of
// non-numbers; both the short forms read in one pass and everything else.
TEST(QuotationHandler, NumbersReadAsTheCLibraryReadsThem) {
    QuotationHandler h;
    h.setSchema(nullptr, Util::createTable({"symbol", "i", "d"}, std::vector<DATA_TYPE>{DT_STRING, DT_LONG, DT_DOUBLE}, 0, 0),
                0, 1, 0);
    // Clears the handler and reads one record whose third field is the text. Any exception counts
    // as refused, and an empty field reads back as null.
    auto readDouble = [&](const std::string& text, double& out) {
        try {
            h.clear();
            h.appendCombineQuotation("S,0," + text);
        } catch (const std::exception&) {
            return false;
        }
        out = h.getTable()->getColumn(2)->getDouble(0);
        return true;  // an empty field reads as null
    };
    auto readLong = [&](const std::string& text, long long& out) {
        try {
            h.clear();
            h.appendCombineQuotation("S," + text + ",0");
        } catch (const std::exception&) {
            return false;
        }
        out = h.getTable()->getColumn(1)->getLong(0);
        return true;
    };
    auto libraryDouble = [](const std::string& text, double& out) {
        if (text.empty()) {
            out = DOUBLE_NULL;
            return true;
        }
        // The reference refuses every character outside digits, signs, point and exponent letters.
        // So "inf", "nan", "0x10" and trailing blanks are refused even though strtod would read
        // some of them.
        if ( text.find_first_not_of("+-.0123456789eE") != std::string::npos) return false;
        char* stop = nullptr;
        out = std::strtod(text.c_str(), &stop);
        // The whole text must be consumed and the result finite, so "1e999" is refused while
        // "1e-400" is accepted.
        return stop == text.c_str() + text.size() && std::isfinite(out);
    };
    auto libraryLong = [](const std::string& text, long long& out) {
        if (text.empty()) {
            out = LLONG_MIN;
            return true;
        }
        if ( text.find_first_not_of("+-0123456789") != std::string::npos) return false;
        char* stop = nullptr;
        errno = 0;
        out = std::strtoll(text.c_str(), &stop, 10);
        // Overflow (errno set) is refused. LLONG_MIN is refused too, so "-9223372036854775808"
        // must fail on both sides.
        return errno == 0 && stop == text.c_str() + text.size() && out != LLONG_MIN;
    };
    std::vector<std::string> doubles{"+5", "-.5", "5.", ".5", "1e5", "1E+5", "-0", "-0.0", "0.1", "9.87", "1e-400",
                                     "123456789012345.5", "0.000000000000000000001", "1.7976931348623157e308",
                                     "+-5", "-+5", "1.5e", ".", "-", "", "inf", "nan", "1.2.3", "1e999", "0x10", "1 "};
    std::vector<std::string> longs{"+5", "-0", "007", "9223372036854775807", "-9223372036854775807",
                                   "-9223372036854775808", "9223372036854775808", "123456789012345678", "+-5", "-",
                                   "1.0", "5 ", ""};
    std::mt19937_64 random(7);
    auto digits = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>('0' + random() % 10);
        return out;
    };
    // 3000 random texts from a fixed seed. Doubles get an optional sign, up to 11 whole and 11
    // fraction digits, a fraction in three of four cases and an exponent in one of five. Longs get
    // up to 19 digits, enough to overflow now and then.
    for (int k = 0; k < 3000; ++k) {
        std::string sign = std::vector<std::string>{"", "-", "+"}[random() % 3];
        std::string whole = digits(static_cast<int>(random() % 12)), fraction = digits(static_cast<int>(random() % 12));
        std::string text = sign + whole + (random() % 4 ? "." + fraction : "");
        if (random() % 5 == 0) text += "e" + std::vector<std::string>{"", "-", "+"}[random() % 3] + digits(1 + random() % 2);
        doubles.push_back(text);
        longs.push_back(sign + digits(static_cast<int>(random() % 20)));
    }
    for (const std::string& text : doubles) {
        double got = 0, expected = 0;
        bool read = readDouble(text, got), library = libraryDouble(text, expected);
        ASSERT_EQ(read, library) << text;
        if (!read) continue;
        EXPECT_EQ(got, expected) << text;
        // The sign bit is compared as well, so "-0" must keep its negative zero.
        EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
    }
    for (const std::string& text : longs) {
        long long got = 0, expected = 0;
        bool read = readLong(text, got), library = libraryLong(text, expected);
        ASSERT_EQ(read, library) << text;
        if (read) EXPECT_EQ(got, expected) << text;
    }
}

// A cell as exact text: floating values by their bits (so -0.0, the last bit and nulls count),
// arrays element by element.
std::string exactCell(const ConstantSP& cell) {
    if (cell->isVector()) {
        std::string out = "[";
        for (INDEX i = 0; i < cell->size(); ++i) out += exactCell(cell->get(i)) + " ";
        return out + "]";
    }
    if (cell->isNull()) return "null";
    char bits[32];
    if (cell->getType() == DT_DOUBLE) {
        double d = cell->getDouble();
        uint64_t u;
        std::memcpy(&u, &d, sizeof(u));
        std::snprintf(bits, sizeof bits, "d%016llx", static_cast<unsigned long long>(u));
        return bits;
    }
    if (cell->getType() == DT_FLOAT) {
        float f = cell->getFloat();
        uint32_t u;
        std::memcpy(&u, &f, sizeof(u));
        std::snprintf(bits, sizeof bits, "f%08x", u);
        return bits;
    }
    return cell->getString();
}

void expectSameTables(const TableSP& planned, const TableSP& general, int round) {
    ASSERT_EQ(planned->size(), general->size()) << round;
    ASSERT_EQ(planned->columns(), general->columns());
    for (int c = 0; c < planned->columns(); ++c) {
        const ConstantSP& a = planned->getColumn(c);
        const ConstantSP& b = general->getColumn(c);
        EXPECT_EQ(a->getType(), b->getType()) << c;
        // Besides the cells, each column's hasNull flag must agree.
        EXPECT_EQ(a->hasNull(), b->hasNull()) << "round " << round << " column " << c;
        for (INDEX r = 0; r < planned->size(); ++r)
            ASSERT_EQ(exactCell(a->get(r)), exactCell(b->get(r))) << "round " << round << " column " << c << " row " << r;
    }
}

// The reader built for the schema and the general reader take the same records, with the same
// values, nulls and refusals: random fields of every column kind, well and badly formed.
TEST(QuotationHandler, ThePlannedReaderReadsAsTheGeneralReader) {
    auto array = [](DATA_TYPE t) { return static_cast<DATA_TYPE>(t + ARRAY_TYPE_BASE); };
    std::vector<DATA_TYPE> types{DT_SYMBOL, DT_STRING,  DT_TIMESTAMP, DT_INT,   DT_LONG,           DT_SHORT,
                                 DT_CHAR,   DT_BOOL,    DT_DATE,      DT_DOUBLE, DT_FLOAT,         DT_NANOTIMESTAMP,
                                 DT_TIME,   array(DT_DOUBLE), array(DT_LONG), DT_DOUBLE, DT_STRING};
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
    TableSP schema = Util::createTable(names, types, 0, 0);
    // Both handlers get the same schema. setPlanned(false) makes the second one use the general
    // reader.
    QuotationHandler planned, general;
    planned.setSchema(nullptr, schema, 0, 3, 0);
    general.setSchema(nullptr, schema, 0, 3, 0);
    general.setPlanned(false);

    std::mt19937_64 random(11);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    auto digits = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += static_cast<char>('0' + random() % 10);
        return out;
    };
    auto text = [&](int n) {
        static const std::string chars = "ABCXYZ019.-_ +e";
        std::string out;
        for (int i = 0; i < n; ++i) out += chars[random() % chars.size()];
        return out;
    };
    // Well formed in the type's range, and now and then anything (out of range, signs, junk).
    auto integer = [&](int width) -> std::string {
        if (random() % 40 == 0) {
            return pick({"-", "+", "00", "128", "-128", "32768", "-32768", "2147483648", "-2147483648",
                         "9223372036854775808", "-9223372036854775808", "1000000000000000000000", "1x", "1 ",
                         " 1", "1.5", "1e1", std::string(1, '\0'), "2" + std::string(1, '\0'), "--1", "-+1"});
        }
        switch (random() % 8) {
            case 0: return "";
            case 1: return "-" + digits(1 + random() % width);
            case 2: return "+" + digits(1 + random() % width);
            case 3: return std::string(random() % 3, '0') + digits(1 + random() % width);
            default: return digits(1 + random() % width);
        }
    };
    // One call in 40 returns a malformed or non-numeric text. Otherwise it returns exponent forms,
    // long digit runs, fixed tricky values or short decimals.
    auto decimal = [&]() -> std::string {
        if (random() % 40 == 0)
            return pick({".", "-.", "-", "1e999", "inf", "nan", "1.2.3", "0x10", "1 ", " 1", "1e", "+-1", "1,"});
        std::string sign = pick({"", "", "", "-", "+"});
        switch (random() % 10) {
            case 0: return "";
            case 1: return sign + digits(random() % 10) + "." + digits(1 + random() % 12) + pick({"e", "E"}) +
                           pick({"", "-", "+"}) + digits(1 + random() % 2);
            case 2: return sign + digits(10 + random() % 15) + "." + digits(random() % 15);
            case 3: return pick({"5.", ".5", "-0", "-0.0", "0.1", "9007199254740993", "123456789012345",
                                 "1234567890123456", "0.30000000000000004", "0.000000000000001", "999999999999999",
                                 "99999999.9999999"});
            default: return sign + digits(1 + random() % 6) + (random() % 4 ? "." + digits(random() % 10) : "");
        }
    };
    // Joins 0 to 3 non-empty elements with single blanks.
    auto elements = [&](auto&& element) {
        std::string out;
        int n = static_cast<int>(random() % 4);
        for (int i = 0; i < n; ++i) {
            std::string e = element();
            while (e.empty()) e = element();  // an empty element is a refusal of its own, rare enough below
            out += (i ? " " : "") + e;
        }
        return out;
    };
    // The digit width follows the type: 2 for CHAR, 4 for SHORT, 9 for INT, DATE and TIME, 18 for
    // the rest.
    auto field = [&](DATA_TYPE t) -> std::string {
        if (t == DT_SYMBOL || t == DT_STRING)
            return random() % 8 == 0 ? "" : random() % 10 == 0 ? text(17 + random() % 40) : text(random() % 12);
        if (t == DT_DOUBLE || t == DT_FLOAT) return decimal();
        if (t == array(DT_DOUBLE)) return elements(decimal);
        if (t == array(DT_LONG)) return elements([&] { return integer(18); });
        if (t == DT_BOOL) return random() % 20 == 0 ? pick({"2", "-1", "01", "10"}) : pick({"0", "1", "", "-0", "+1"});
        if (t == DT_CHAR) return integer(2);
        if (t == DT_SHORT) return integer(4);
        if (t == DT_INT || t == DT_DATE || t == DT_TIME) return integer(9);
        return integer(18);
    };
    int refused = 0, taken = 0;
    for (int round = 0; round < 40; ++round) {
        for (int k = 0; k < 500; ++k) {
            std::string body;
            size_t fields = types.size();
            // In 1 of 40 records a field is dropped, in 1 of 40 one is added, and in 1 of 40 a
            // trailing comma is added.
            int shape = static_cast<int>(random() % 40);
            if (shape == 0) fields -= 1;  // a field missing
            if (shape == 1) fields += 1;  // a field too many
            for (size_t c = 0; c < fields; ++c) {
                if (c) body += ",";
                // The modulo gives the extra field a type even past the last column.
                body += field(types[c % types.size()]);
            }
            if (shape == 2) body += ",";
            std::string plannedError = messageOf([&] { planned.appendCombineQuotation(body); });
            std::string generalError = messageOf([&] { general.appendCombineQuotation(body); });
            ASSERT_EQ(plannedError, generalError) << body;
            (plannedError == "no exception" ? taken : refused) += 1;
        }
        expectSameTables(planned.getTable(), general.getTable(), round);
        // Every third round skips clear, so the tables also get compared after growing across two
        // rounds.
        if (round % 3 != 2) {
            planned.clear();
            general.clear();
        }
    }
    // Both kinds of record occur often enough to mean something.
    EXPECT_GT(taken, 500);
    EXPECT_GT(refused, 500);
}

// A record the planned reader leaves part-way (a sign in the last field) is read whole by the
// general reader: its texts once, not twice; a refusal after texts takes them back.
TEST(QuotationHandler, ARecordLeftPartWayIsReadOnceWhole) {
    QuotationHandler h;
    h.setSchema(nullptr,
                Util::createTable({"symbol", "exchange", "qty"}, std::vector<DATA_TYPE>{DT_SYMBOL, DT_STRING, DT_LONG}, 0, 0),
                0, 2, 0);
    // The last field "+6" has a sign. The test expects the general reader to read such a record
    // whole, with each text stored once.
    h.appendCombineQuotation("000001.XSHE,XSHE,5");
    h.appendCombineQuotation("000002.XSHE,XSHG,+6");
    // The "7x" record is refused after its two texts were read, and neither text may stay behind.
    EXPECT_EQ(messageOf([&] { h.appendCombineQuotation("000003.XSHE,XSHE,7x"); }),
              "Invalid quotation record: 000003.XSHE,XSHE,7x");
    // A 70-character symbol and an empty exchange field, which is null and sets hasNull on column
    // 1.
    h.appendCombineQuotation(std::string(70, 'S') + ",," + std::string(1, '8'));
    std::vector<std::string_view> symbols, exchanges;
    // textValues fills one view per row for a text column. integralValues exposes the raw long
    // values.
    h.textValues(0, symbols);
    h.textValues(1, exchanges);
    ASSERT_EQ(h.rows(), 3);
    EXPECT_EQ(symbols, (std::vector<std::string_view>{"000001.XSHE", "000002.XSHE", std::string(70, 'S')}));
    EXPECT_EQ(exchanges, (std::vector<std::string_view>{"XSHE", "XSHG", ""}));
    const long long* qty = h.integralValues(2);
    EXPECT_EQ(qty[0], 5);
    EXPECT_EQ(qty[1], 6);
    EXPECT_EQ(qty[2], 8);
    EXPECT_TRUE(h.getTable()->getColumn(1)->hasNull());
}

// A moved handler reads on into the columns it took over.
TEST(QuotationHandler, AMovedHandlerReadsOnIntoItsColumns) {
    QuotationHandler first = handler();
    first.appendCombineQuotation("A,1,0,1.5,10,1,,,1,1");
    // Both move construction and move assignment carry the columns over, and 100 more records then
    // grow them.
    QuotationHandler moved(std::move(first));
    moved.appendCombineQuotation("B,2,1,2.5,20,0,,,2,2");
    QuotationHandler assigned;
    assigned = std::move(moved);
    for (int i = 0; i < 100; ++i) assigned.appendCombineQuotation("C,3,0,3.5,30,1,,,3,3");  // the slots grow
    TableSP t = assigned.getTable();
    ASSERT_EQ(t->size(), 102);
    EXPECT_EQ(t->getColumn(0)->getString(1), "B");
    EXPECT_EQ(t->getColumn(4)->getLong(0), 10);
    EXPECT_EQ(t->getColumn(4)->getLong(1), 20);
    EXPECT_DOUBLE_EQ(t->getColumn(3)->getDouble(101), 3.5);
}

// Each record's levels as they were given, an empty array included; other columns are not arrays.
TEST(QuotationHandler, ARecordsDoubleLevelsAreReadInPlace) {
    QuotationHandler h = handler();
    h.appendCombineQuotation("A,1,0,1.5,10,1,9.99 -1 9.97,1 2 3,1,1");
    h.appendCombineQuotation("B,2,1,2.5,20,0,,,2,2");
    h.appendCombineQuotation("C,3,0,3.5,30,1,1e11,4,3,3");
    const std::vector<std::vector<double>> expected{{9.99, -1, 9.97}, {}, {1e11}};
    for (INDEX row = 0; row < 3; ++row) {
        int count = -1;
        // Returns a pointer to the row's DOUBLE[] elements and sets count. An empty array gives
        // count 0.
        const double* levels = h.doubleArrayValues(6, row, count);
        EXPECT_EQ(std::vector<double>(levels, levels + count), expected[row]) << row;
    }
    // A column of single values, a LONG[] column, a row past the records.
    int count = 0;
    // A scalar column, a LONG[] column, and rows 3 and -1 outside the three records all throw the
    // same "not of the kind" message.
    for (auto [column, row] : {std::pair<int, INDEX>{3, 0}, {7, 0}, {6, 3}, {6, -1}})
        EXPECT_EQ(messageOf([&] { h.doubleArrayValues(column, row, count); }),
                  "Quotation records: column " + h.getSchema()->getColumnName(column) +
                      " is not of the kind asked for.")
            << column << " " << row;
}

TEST(QuotationHandler, ColumnsOfTypesItCannotParseAreRefusedAtTheSchema) {
    QuotationHandler h;
    TableSP t = Util::createTable({"symbol", "x"}, std::vector<DATA_TYPE>{DT_STRING, DT_DECIMAL64}, 0, 0);
    // DECIMAL64 is refused as early as setSchema, with the column name and type in the message.
    EXPECT_EQ(messageOf([&] { h.setSchema(nullptr, t, 0, 1, 0); }),
              "Quotation records can't hold column x of type " + Util::getDataTypeString(DT_DECIMAL64) + ".");
}

}  // namespace quotation_handler_test
}  // namespace qrn
