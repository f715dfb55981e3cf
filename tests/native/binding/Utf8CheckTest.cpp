// Well-formed UTF-8 checks, the long (16 bytes at a time) road against a plain reading of the
// standard's table of well-formed byte sequences.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "values/Utf8Escape.h"

namespace {

using vudore_vadezizi::wellFormedUtf8;

// The table: each sequence's lead byte gives its length and the range of its second byte.
bool reference(const std::string& s) {
    size_t i = 0;
    auto in = [&](size_t k, int lo, int hi) {
        return i + k < s.size() && static_cast<unsigned char>(s[i + k]) >= lo && static_cast<unsigned char>(s[i + k]) <= hi;
    };
    while (i < s.size()) {
        const int c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        if (c <= 0x7F) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = in(1, 0x80, 0xBF) ? 2 : 0;
        else if (c == 0xE0) len = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xED) len = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xF0) len = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        else if (c >= 0xF1 && c <= 0xF3) len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        else if (c == 0xF4) len = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Bytes at the edges of the table's ranges.
const std::vector<unsigned char> kEdges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                           0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                           0xF4, 0xF5, 0xFF};

}  // namespace

// Every sequence of up to four edge bytes, at every place in a block, amid ASCII and at the very end.
TEST(Utf8Check, EdgeSequencesAtEveryPlaceAgreeWithTheTable) {
    std::vector<std::string> sequences;
    for (unsigned char a : kEdges) {
        sequences.push_back(std::string(1, static_cast<char>(a)));
        for (unsigned char b : kEdges) {
            sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
            for (unsigned char c : kEdges) {
                sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                if (a >= 0xF0)
                    for (unsigned char d : kEdges)
                        sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
            }
        }
    }
    long long checked = 0;
    for (const std::string& seq : sequences) {
        const bool expected = reference(seq);
        for (size_t pad = 60; pad < 76; ++pad) {
            std::string amid = std::string(pad, 'a') + seq + std::string(20, 'b');
            std::string atEnd = std::string(pad, 'a') + seq;
            ASSERT_EQ(wellFormedUtf8(amid), expected) << "pad " << pad << " sequence of " << seq.size();
            ASSERT_EQ(wellFormedUtf8(atEnd), expected) << "at the end, pad " << pad;
            ASSERT_EQ(wellFormedUtf8(seq), expected);
            checked += 3;
        }
    }
    EXPECT_GT(checked, 1000000);
}

// Random texts of well-formed characters, some with a byte replaced, against the table.
TEST(Utf8Check, RandomTextsAgreeWithTheTable) {
    std::mt19937 rng(7);
    const std::vector<std::string> chars = {"a", "Z", " ", "é", "ß", "日", "本", "€", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                            "\xEF\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80", "\xC2\x80", "\xDF\xBF"};
    int invalid = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string s;
        const int count = 1 + static_cast<int>(rng() % 120);
        for (int k = 0; k < count; ++k) s += chars[rng() % chars.size()];
        if (rng() % 2) s[rng() % s.size()] = static_cast<char>(kEdges[rng() % kEdges.size()]);
        const bool expected = reference(s);
        invalid += !expected;
        ASSERT_EQ(wellFormedUtf8(s), expected) << round;
    }
    EXPECT_GT(invalid, 10000);
}
