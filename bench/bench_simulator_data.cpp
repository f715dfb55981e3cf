// Writes a synthetic XSHE trading day for the simulator benchmark (bench_simulator.py): random
// order flow for 100 symbols turned by a reference matcher into a consistent stream of order,
// cancel and trade records, user orders resting and crossing between them, and the same day as
// market-by-order events (add, modify, cancel, fill) for an L3 backtester.
//
//   bench_simulator_data <directory> [records per symbol]
//
// Files (native byte order, layouts mirrored by the script's NumPy dtypes):
//   market.bin  one MarketRow per record, in time order
//   user.bin    one UserRow per user order, with the number of market records before it
//   l3.bin      one L3Row per market-by-order event, in time order
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int64_t DAY = 19724LL * 86400000LL;  // 2024-01-02
constexpr int64_t OPEN = DAY + 34200000;       // 09:30
constexpr int64_t LUNCH = DAY + 41400000;      // 11:30
constexpr int64_t AFTERNOON = DAY + 46800000;  // 13:00
constexpr int64_t PRICE_SCALE = 1000;          // prices in mils of a yuan

struct MarketRow {
    int64_t time;  // ms since the epoch
    int64_t qty;
    int64_t buyNo;
    int64_t sellNo;
    int64_t seqNum;
    double price;
    int32_t symbol;
    int32_t sourceType;  // 0 order, 1 trade or cancel
    int32_t orderType;   // orders: 2 limit; trade records: 0 trade, 1 cancel
    int32_t direction;   // 1 buy, 2 sell
};

struct UserRow {
    int64_t time;
    int64_t qty;
    int64_t marketBefore;
    double price;
    int32_t symbol;
    int32_t direction;
};

// Event codes of the L3 files: the script maps them to the backtester's flags.
enum L3Kind : int32_t { L3_ADD = 0, L3_MODIFY = 1, L3_CANCEL = 2, L3_FILL = 3 };

struct L3Row {
    int64_t time;
    int64_t orderNo;
    double price;
    double qty;
    int32_t symbol;
    int32_t kind;
    int32_t isBuy;
    int32_t pad = 0;
};

class Generator {
public:
    Generator(int symbols, int64_t perSymbol, unsigned seed) : rng_(seed), books_(symbols) {
        for (Book& b : books_) b.mid = 10000 + static_cast<int64_t>(rng_() % 20000) / 10 * 10;
        int64_t time = OPEN;
        for (int64_t n = 0; n < symbols * perSymbol; ++n) {
            int s = static_cast<int>(rng_() % symbols);
            // The continuous sessions of a day: 3.5 ms steps fill 4 million records.
            time += static_cast<int64_t>(rng_() % 8);
            if (time >= LUNCH && time < AFTERNOON) time = AFTERNOON;
            step(s, time);
            if (n % 1200 == 0) userOrder(s, time);
        }
    }

    std::vector<MarketRow> market;
    std::vector<UserRow> users;
    std::vector<L3Row> l3;

private:
    struct Resting {
        int64_t no;
        int64_t qty;
    };
    struct Book {
        int64_t mid;
        int64_t nextNo = 1;
        std::map<int64_t, std::deque<Resting>, std::greater<int64_t>> bids;
        std::map<int64_t, std::deque<Resting>> asks;
        std::vector<std::pair<int64_t, bool>> live;  // (orderNo, isBuy) candidates for cancels
        std::unordered_map<int64_t, int64_t> priceOf;
    };

    void record(int s, int64_t time, int sourceType, int orderType, int64_t price, int64_t qty, int64_t buyNo,
                int64_t sellNo, bool isBuy, int64_t seqNum) {
        market.push_back(MarketRow{time, qty, buyNo, sellNo, seqNum, static_cast<double>(price) / PRICE_SCALE, s,
                                   sourceType, orderType, isBuy ? 1 : 2});
    }
    void event(int s, int64_t time, L3Kind kind, int64_t no, int64_t price, int64_t qty, bool isBuy) {
        l3.push_back(L3Row{time, no, static_cast<double>(price) / PRICE_SCALE, static_cast<double>(qty), s, kind,
                           isBuy ? 1 : 0});
    }

    void userOrder(int s, int64_t time) {
        Book& b = books_[s];
        bool isBuy = rng_() % 2 == 0;
        // From 20 mils behind the middle to 40 through it: some rest, some cross.
        int64_t off = static_cast<int64_t>(rng_() % 7) * 10 - 20;
        int64_t price = b.mid + (isBuy ? off : -off);
        users.push_back(UserRow{time, 100 * (1 + static_cast<int64_t>(rng_() % 5)),
                                static_cast<int64_t>(market.size()), static_cast<double>(price) / PRICE_SCALE, s,
                                isBuy ? 1 : 2});
    }

    template <class Side>
    void cross(int s, Book& b, Side& side, int64_t no, bool isBuy, int64_t price, int64_t& qty, int64_t time) {
        while (qty > 0 && !side.empty()) {
            auto level = side.begin();
            if (isBuy ? level->first > price : level->first < price) break;
            std::deque<Resting>& q = level->second;
            while (qty > 0 && !q.empty()) {
                Resting& maker = q.front();
                int64_t take = std::min(qty, maker.qty);
                record(s, time, 1, 0, level->first, take, isBuy ? no : maker.no, isBuy ? maker.no : no, isBuy,
                       b.nextNo++);
                event(s, time, L3_FILL, maker.no, level->first, take, !isBuy);
                qty -= take;
                maker.qty -= take;
                if (maker.qty == 0) {
                    event(s, time, L3_CANCEL, maker.no, level->first, 0, !isBuy);
                    b.priceOf.erase(maker.no);
                    q.pop_front();
                } else {
                    event(s, time, L3_MODIFY, maker.no, level->first, maker.qty, !isBuy);
                }
            }
            if (q.empty()) side.erase(level);
        }
    }

    void step(int s, int64_t time) {
        Book& b = books_[s];
        unsigned kind = rng_() % 100;
        if (kind < 30 && !b.live.empty()) {
            size_t i = rng_() % b.live.size();
            auto [no, isBuy] = b.live[i];
            b.live[i] = b.live.back();
            b.live.pop_back();
            auto pit = b.priceOf.find(no);
            if (pit == b.priceOf.end()) return;  // already traded away
            int64_t price = pit->second;
            auto drop = [&](auto& side) -> int64_t {
                auto level = side.find(price);
                if (level == side.end()) return 0;
                for (auto it = level->second.begin(); it != level->second.end(); ++it)
                    if (it->no == no) {
                        int64_t q = it->qty;
                        level->second.erase(it);
                        if (level->second.empty()) side.erase(level);
                        return q;
                    }
                return 0;
            };
            int64_t q = isBuy ? drop(b.bids) : drop(b.asks);
            b.priceOf.erase(pit);
            if (q == 0) return;
            record(s, time, 1, 1, 0, q, isBuy ? no : 0, isBuy ? 0 : no, isBuy, b.nextNo++);
            event(s, time, L3_CANCEL, no, price, 0, isBuy);
            return;
        }
        bool isBuy = rng_() % 2 == 0;
        bool aggressive = kind >= 88;
        int64_t off = static_cast<int64_t>(rng_() % 10) * 10 + 10;
        int64_t price = aggressive ? (isBuy ? b.mid + 30 : b.mid - 30) : (isBuy ? b.mid - off : b.mid + off);
        int64_t qty = 100 * (1 + static_cast<int64_t>(rng_() % 20));
        int64_t no = b.nextNo++;
        record(s, time, 0, 2, price, qty, isBuy ? no : 0, isBuy ? 0 : no, isBuy, no);
        if (isBuy)
            cross(s, b, b.asks, no, true, price, qty, time);
        else
            cross(s, b, b.bids, no, false, price, qty, time);
        if (qty > 0) {
            // The market-by-order feed shows only what rests.
            event(s, time, L3_ADD, no, price, qty, isBuy);
            if (isBuy)
                b.bids[price].push_back({no, qty});
            else
                b.asks[price].push_back({no, qty});
            b.live.emplace_back(no, isBuy);
            b.priceOf[no] = price;
        }
        if (aggressive) b.mid += isBuy ? 10 : -10;
        if (b.mid < 1000) b.mid = 1000;
    }

    std::mt19937_64 rng_;
    std::vector<Book> books_;
};

template <class T>
bool writeAll(const std::string& path, const std::vector<T>& rows) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(rows.data(), sizeof(T), rows.size(), f) == rows.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory> [records per symbol]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int64_t perSymbol = argc > 2 ? std::atoll(argv[2]) : 40000;
    Generator gen(100, perSymbol, 42);
    if (!writeAll(dir + "/market.bin", gen.market) || !writeAll(dir + "/user.bin", gen.users) ||
        !writeAll(dir + "/l3.bin", gen.l3)) {
        std::fprintf(stderr, "cannot write the day into %s\n", dir.c_str());
        return 1;
    }
    std::printf("%zu %zu %zu\n", gen.market.size(), gen.users.size(), gen.l3.size());
    return 0;
}
