// Threads reading a packed text vector at once.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StringVector.h"

namespace packed_texts_threads_test {

using namespace qrn;

// Threads that are the first to ask a packed vector for its element strings, all at once, all get the
// same ones, made once; the packed texts stay as they were.
TEST(PackedTextsThreads, ElementStringsMadeOnceUnderConcurrentReads) {
    std::vector<std::string> values;
    long long bytes = 0;
    for (int i = 0; i < 20000; ++i) {
        values.push_back(i % 7 ? "row number " + std::to_string(i) + " of a longish column" : "");
        bytes += static_cast<long long>(values.back().size());
    }
    auto packed = std::make_shared<PackedTexts>(static_cast<INDEX>(values.size()), bytes);
    long long at = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        std::memcpy(packed->bytes() + at, values[i].data(), values[i].size());
        at += static_cast<long long>(values[i].size());
        packed->offsets()[i + 1] = at;
    }
    for (int round = 0; round < 20; ++round) {
        ConstantSP v = new StringVector(DT_STRING, packed, true);
        std::vector<const QuorinString*> seen(8);
        std::vector<std::string> read(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Some threads read the packed texts while others make the element strings.
                read[t] = v->getString(100 + t);
                QuorinString* buf[16];
                QuorinString** got = v->getStringConst(100, 16, buf);
                seen[t] = got[0];
            });
        }
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < 8; ++t) {
            EXPECT_EQ(seen[t], seen[0]);
            EXPECT_EQ(seen[t]->getString(), values[100]);
            EXPECT_EQ(read[t], values[100 + t]);
        }
        EXPECT_EQ(static_cast<const StringVector&>(*v).packedTexts(), packed);
    }
}

}  // namespace packed_texts_threads_test
