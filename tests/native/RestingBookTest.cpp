#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "DepthOrders.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace resting_book_test {

using namespace qrn::MatchingEnginePlugin;

namespace {

using Book = DepthBook<long long>;

DepthOrderInfo<long long> order(long long id, bool isBuy, long long price, long long time) {
    DepthOrderInfo<long long> o;
    o.orderId = id;
    o.isBuy = isBuy;
    o.price = price;
    o.effectiveTime = time;
    return o;
}

// What a cancel found before the index: the first entry of that id in book order.
Book::iterator walk(Book& book, long long id) {
    return std::find_if(book.begin(), book.end(), [&](const auto& e) { return e.first.orderId == id; });
}

void expectIndexMatchesWalk(Book& book, long long maxId) {
    for (long long id = 0; id <= maxId + 1; ++id) ASSERT_TRUE(book.findOrder(id) == walk(book, id)) << "id " << id;
}

}  // namespace

// Random insertions, matching-style erasures from the front, cancels by id and clears: after every
// step the index finds exactly what a walk of the book finds, for every id ever used and unknown ones.
TEST(RestingBook, IndexFollowsEveryChangeOfTheBook) {
    for (bool isBuy : {true, false}) {
        std::mt19937_64 random(isBuy ? 7 : 11);
        Book book;
        long long nextId = 1;
        for (int step = 0; step < 3000; ++step) {
            int action = static_cast<int>(random() % 10);
            if (action < 5) {
                // Equal prices and times are common: the book then orders by id.
                long long price = 100 + static_cast<long long>(random() % 5);
                long long time = static_cast<long long>(random() % 3);
                auto placed = book.emplace(order(nextId, isBuy, price, time), DepthRemainInfo<long long>{100, 0});
                ASSERT_TRUE(placed.second);
                ++nextId;
            } else if (action < 7 && !book.empty()) {
                // A fill takes the best entries off the front.
                auto it = book.begin();
                for (int n = static_cast<int>(random() % 3); n >= 0 && it != book.end(); --n) it = book.erase(it);
            } else if (action < 9) {
                long long id = 1 + static_cast<long long>(random() % nextId);
                auto it = book.findOrder(id);
                if (it != book.end()) book.erase(it);
            } else if (random() % 20 == 0) {
                book.clear();
            }
            expectIndexMatchesWalk(book, nextId);
        }
    }
}

TEST(RestingBook, EraseOfAnEntryForgetsOnlyItsId) {
    Book book;
    book.emplace(order(1, true, 101, 0), DepthRemainInfo<long long>{100, 0});
    book.emplace(order(2, true, 101, 0), DepthRemainInfo<long long>{200, 0});
    book.emplace(order(3, true, 102, 5), DepthRemainInfo<long long>{300, 0});
    EXPECT_EQ(book.begin()->first.orderId, 3);  // best buy price first
    book.erase(book.findOrder(2));
    EXPECT_TRUE(book.findOrder(2) == book.end());
    ASSERT_TRUE(book.findOrder(1) != book.end());
    EXPECT_EQ(book.findOrder(1)->second.remainQty, 100);
    EXPECT_EQ(book.findOrder(3)->second.remainQty, 300);
    EXPECT_EQ(book.size(), 2u);
    book.clear();
    EXPECT_TRUE(book.findOrder(1) == book.end());
    EXPECT_TRUE(book.empty());
}

}  // namespace resting_book_test
