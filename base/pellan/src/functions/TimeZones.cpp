// convertTZ over the system time-zone database: the zone files under
// /usr/share/zoneinfo (or $TZDIR) are read once each and kept. A local time
// that falls twice (clocks set back) is read as the first; one that does not
// exist (clocks set forward) is read with the offset before the change.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "Concurrent.h"
#include "../vectors/VectorCommon.h"
#include "FunctionSupport.h"
#include "TemporalSupport.h"
#include "../util/WholeFiles.h"

namespace qrn::builtin {

namespace {

struct Zone {
    std::vector<long long> transitions;  // UTC seconds
    std::vector<int> offsetAfter;         // offset in force from each transition on
    std::vector<long long> wall;          // each transition in local time, by the larger of the two offsets
    int offsetBefore = 0;                 // before the first transition

    int offsetAtUtc(long long u) const {
        auto it = std::upper_bound(transitions.begin(), transitions.end(), u);
        return it == transitions.begin() ? offsetBefore : offsetAfter[it - transitions.begin() - 1];
    }
    int offsetAtLocal(long long l) const {
        auto it = std::upper_bound(wall.begin(), wall.end(), l);
        return it == wall.begin() ? offsetBefore : offsetAfter[it - wall.begin() - 1];
    }
};

long long be(const unsigned char* p, int n) {
    unsigned long long v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    if (n == 4) return static_cast<int>(static_cast<unsigned int>(v));
    return static_cast<long long>(v);
}

std::shared_ptr<Zone> readZone(const std::string& name, const char* fn) {
    bool safe = !name.empty() && name[0] != '/' && name.find("..") == std::string::npos &&
                std::all_of(name.begin(), name.end(), [](char ch) {
                    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '_' || ch == '-' ||
                           ch == '+';
                });
    if (!safe) fail(fn, "Unknown time zone \"" + name + "\"");
    const char* dir = std::getenv("TZDIR");
    std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
    std::string bytes;
    if (!files::readWholeIfPresent(path, bytes)) fail(fn, "Unknown time zone \"" + name + "\"");
    std::vector<unsigned char> d(bytes.begin(), bytes.end());
    auto bad = [&]() { fail(fn, "Unknown time zone \"" + name + "\""); };
    if (d.size() < 44 || std::string(d.begin(), d.begin() + 4) != "TZif") bad();
    // skip the 32-bit block when a 64-bit one follows
    size_t at = 0;
    int timeSize = 4;
    auto counts = [&](size_t h, long long c[6]) {
        if (h + 44 > d.size()) bad();
        for (int i = 0; i < 6; ++i) c[i] = be(&d[h + 20 + 4 * i], 4);
    };
    long long c[6];
    counts(0, c);
    if (d[4] >= '2') {
        // the 32-bit block: times, indices, types, abbreviations, leap records, std and UT flags
        size_t v1 = 44 + c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
        at = v1;
        timeSize = 8;
        counts(at, c);
    }
    long long isutc = c[0], isstd = c[1], leap = c[2], timecnt = c[3], typecnt = c[4], charcnt = c[5];
    size_t p = at + 44;
    size_t need = timecnt * timeSize + timecnt + typecnt * 6 + charcnt + leap * (timeSize + 4) + isstd + isutc;
    if (p + need > d.size() || typecnt <= 0) bad();
    auto z = std::make_shared<Zone>();
    std::vector<long long> trans(timecnt);
    for (long long i = 0; i < timecnt; ++i) trans[i] = be(&d[p + i * timeSize], timeSize);
    p += timecnt * timeSize;
    std::vector<int> idx(timecnt);
    for (long long i = 0; i < timecnt; ++i) idx[i] = d[p + i];
    p += timecnt;
    std::vector<int> utoff(typecnt), isdst(typecnt);
    for (long long i = 0; i < typecnt; ++i) {
        utoff[i] = static_cast<int>(be(&d[p + 6 * i], 4));
        isdst[i] = d[p + 6 * i + 4];
    }
    for (int i : idx)
        if (i >= typecnt) bad();
    // before the first transition: the first standard-time type
    int before = 0;
    for (long long i = 0; i < typecnt; ++i)
        if (!isdst[i]) {
            before = static_cast<int>(i);
            break;
        }
    z->offsetBefore = utoff[before];
    int prev = z->offsetBefore;
    for (long long i = 0; i < timecnt; ++i) {
        int off = utoff[idx[i]];
        z->transitions.push_back(trans[i]);
        z->offsetAfter.push_back(off);
        z->wall.push_back(trans[i] + std::max(prev, off));
        prev = off;
    }
    return z;
}

std::shared_ptr<Zone> zone(const std::string& name, const char* fn) {
    static qrn::Mutex mutex;
    static std::map<std::string, std::shared_ptr<Zone>> zones;
    std::lock_guard lock(mutex);
    auto it = zones.find(name);
    if (it != zones.end()) return it->second;
    auto z = readZone(name, fn);
    zones.emplace(name, z);
    return z;
}

// convertTZ(obj, srcTZ, destTZ): local times of the zone srcTZ as local times
// of destTZ (IANA names such as "America/New_York").
ConstantSP convertTZFn(Call& c) {
    const ConstantSP& x = c[0];
    DATA_TYPE t = x->getType();
    if (t != DT_DATETIME && t != DT_TIMESTAMP && t != DT_NANOTIMESTAMP)
        c.fail("obj must be a DATETIME, TIMESTAMP or NANOTIMESTAMP");
    auto src = zone(requireText(c[1], c.name, "srcTZ"), c.name);
    auto dst = zone(requireText(c[2], c.name, "destTZ"), c.name);
    long long perSecond = nanosPerUnit(t) == 1 ? 1000000000LL : nanosPerUnit(t) == 1000000 ? 1000 : 1;
    std::vector<long long> raw = rawCounts(x);
    for (long long& v : raw) {
        if (v == LONG_NULL) continue;
        long long secs = floorDiv(v, perSecond), frac = v - secs * perSecond;
        long long utc = secs - src->offsetAtLocal(secs);
        long long local = utc + dst->offsetAtUtc(utc);
        __int128 moved = static_cast<__int128>(local) * perSecond + frac;
        if (t == DT_NANOTIMESTAMP && !vec::fitsNanoTimestamp(moved)) vec::throwNanoTimestampRange(moved);
        v = static_cast<long long>(moved);
    }
    return makeTemporal(t, raw, x->isScalar());
}

}  // namespace

const Family timeZones{{
    fn<"convertTZ", &convertTZFn>(3, 3, Kind::Scalar, "convertTZ(obj, srcTZ, destTZ)"),
}};

}  // namespace qrn::builtin
