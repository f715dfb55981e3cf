"""Replays the synthetic XSHE day of bench_tick_book through hftbacktest's L3 FIFO backtest and
prints its rate next to the native tick handlers' as a ratio.

hftbacktest is installed for this benchmark only (e.g. in its own virtual environment):
    python bench/bench_tick_book_hftbacktest.py [path/to/bench_tick_book] [records per symbol]
"""
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from numba import njit

from hftbacktest import GTC, LIMIT, BacktestAsset, HashMapMarketDepthBacktest, event_dtype
from hftbacktest.types import (ADD_ORDER_EVENT, BUY_EVENT, CANCEL_ORDER_EVENT, EXCH_EVENT, FILL_EVENT,
                               LOCAL_EVENT, SELL_EVENT)

PEER_DTYPE = np.dtype([('symbol', '<i4'), ('kind', '<i4'), ('time', '<i8'), ('price', '<f8'), ('qty', '<f8'),
                       ('order_id', '<u8'), ('is_buy', '<i4'), ('pad', '<i4')])
KIND_EVENT = np.array([ADD_ORDER_EVENT, CANCEL_ORDER_EVENT, FILL_EVENT], dtype=np.uint64)
MS = 1_000_000  # hftbacktest counts nanoseconds
USER_IDS = 1 << 40  # user order ids apart from the exchange order numbers


def market_events(day, symbol):
    rows = day[(day['symbol'] == symbol) & (day['kind'] < 3)]
    ev = np.zeros(len(rows), dtype=event_dtype)
    side = np.where(rows['is_buy'] == 1, BUY_EVENT, SELL_EVENT).astype(np.uint64)
    ev['ev'] = np.uint64(EXCH_EVENT | LOCAL_EVENT) | KIND_EVENT[rows['kind']] | side
    ev['exch_ts'] = rows['time'] * MS
    ev['local_ts'] = ev['exch_ts']
    ev['px'] = rows['price']
    ev['qty'] = rows['qty']
    ev['order_id'] = rows['order_id']
    return ev


def backtest(day, symbols):
    assets = [BacktestAsset().data([market_events(day, s)]).linear_asset(1.0).constant_order_latency(0, 0)
              .l3_fifo_queue_model().no_partial_fill_exchange().tick_size(0.01).lot_size(1.0)
              .trading_value_fee_model(0.0, 0.0).parallel_load(False) for s in range(symbols)]
    return HashMapMarketDepthBacktest(assets)


@njit
def replay(hbt, times, assets, is_buy, prices, qtys):
    now = hbt.current_timestamp
    for i in range(len(times)):
        if times[i] > now:
            if hbt.elapse(times[i] - now) != 0:
                return i
            now = hbt.current_timestamp
        if is_buy[i]:
            hbt.submit_buy_order(assets[i], USER_IDS + i, prices[i], qtys[i], GTC, LIMIT, False)
        else:
            hbt.submit_sell_order(assets[i], USER_IDS + i, prices[i], qtys[i], GTC, LIMIT, False)
    while hbt.elapse(60_000 * MS) == 0:
        pass
    return len(times)


def run(day, symbols):
    """CPU seconds of the replays. Each symbol is its own single-asset backtest: hftbacktest's
    multi-asset stepping grows with the number of assets, which would measure that, not L3 FIFO
    matching; running symbol by symbol also gives it the better memory locality."""
    seconds = 0.0
    for s in range(symbols):
        rows = day[day['symbol'] == s].copy()
        rows['symbol'] = 0
        users = rows[rows['kind'] == 3]
        hbt = backtest(rows, 1)
        args = (users['time'] * MS, users['symbol'].astype(np.int64), users['is_buy'] == 1, users['price'],
                users['qty'])
        start = time.thread_time()
        replay(hbt, *args)
        seconds += time.thread_time() - start
        hbt.close()
    return seconds


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else 'build/bench/bench/bench_tick_book'
    per_symbol = sys.argv[2] if len(sys.argv) > 2 else '40000'
    with tempfile.NamedTemporaryFile(suffix='.bin') as dump:
        out = subprocess.run([binary, per_symbol, '--dump-peer', dump.name], check=True, capture_output=True,
                             text=True).stdout
        day = np.fromfile(dump.name, dtype=PEER_DTYPE)
    print(out, end='')
    records = int(re.search(r'(\d+) market records', out).group(1))
    native = float(re.search(r'tick handlers \(latency -1\): ([\d.]+) M', out).group(1))
    per_symbol_native = float(re.search(r'tick handlers \(latency -1, symbol by symbol\): ([\d.]+) M', out).group(1))
    symbols = int(day['symbol'].max()) + 1
    # Compile the replay loop on a small slice first, so only the replay is timed.
    run(day[(day['symbol'] == 0) & (day['time'] <= day['time'].min() + 1000)], 1)
    seconds = run(day, symbols)
    peer = records / seconds / 1e6
    print(f'hftbacktest L3 FIFO ({int((day["kind"] < 3).sum())} order-by-order events): '
          f'{peer:.2f} M records/s per core')
    print(f'native tick handlers / hftbacktest: {native / peer:.2f}x interleaved, '
          f'{per_symbol_native / peer:.2f}x symbol by symbol (as hftbacktest ran)')


if __name__ == '__main__':
    main()
