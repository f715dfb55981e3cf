// The walk over an appended table's rows, one for every kind of rows (bars and snapshots, tick rows,
// tick records). Included only by the files that instantiate it: each walk's row handler is a class
// of its own file, called directly, with no virtual call per row.
#pragma once

#include <algorithm>

#include "BacktestEngine.h"

namespace qrn::BacktestPlugin {

// What a row handler makes of a row before its time is looked at.
enum class RowKind { ROW, SKIP, END };

// `Rows` provides:
//   static constexpr int blockRows();        rows read at a time
//   void readBlock(int first, int count);    reads rows [first, first + count)
//   void beforeRow(Heap*, int b);            before the end and stop checks of row b of the block
//   RowKind open(Heap*, int b);              END, a row skipped before its time is checked, or a row
//   long long time(int b);  int date(int row, long long time);
//   bool outside(long long time, int date);  the row is outside the run's window: skipped
//   bool beforeDay(Heap*, int b, long long time, int date);  the step the row closes, before a day change
//   bool startsDay(long long time, int date);                the row begins a trading day
//   bool take(Heap*, int b, long long time, int date);       the row within its day
//   void tableEnd(Heap*);                    what waits for the next table (not after END)
// beforeDay and take return false when the run ended: the rest of the table is not read.
template <class Rows>
void BacktestEngine::walkRows(Heap* h, int n, Rows& rows) {
    for (int first = 0; first < n; first += Rows::blockRows()) {
        int len = std::min(Rows::blockRows(), n - first);
        rows.readBlock(first, len);
        for (int b = 0; b < len; ++b) {
            rows.beforeRow(h, b);
            // A margin call the strategy caught ended the run: the rest of the data is not read.
            if (isEnded()) return;
            checkForceStop();
            RowKind kind = rows.open(h, b);
            if (kind == RowKind::END) {
                finishRun(h);
                return;
            }
            if (kind == RowKind::SKIP) continue;
            long long time = rows.time(b);
            checkRowTime(time);
            int date = rows.date(first + b, time);
            if (rows.outside(time, date)) continue;
            if (!rows.beforeDay(h, b, time, date)) return;
            if (rows.startsDay(time, date)) {
                if (!changeDay(h, date, time)) return;
                // The day's start ran the strategy: a stop asked meanwhile is seen before the row.
                checkForceStop();
            }
            if (!rows.take(h, b, time, date)) return;
        }
    }
    rows.tableEnd(h);
}

}  // namespace qrn::BacktestPlugin
