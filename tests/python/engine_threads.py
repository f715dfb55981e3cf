"""An engine with a thread of its own, for tests of what happens while threads start: a system-time engine runs its
timer thread from its creation to its drop. SPINNER is the start of a child interpreter's script: a thread of it
creates and drops such an engine over and over (`rounds[0]` counts them, `stop` ends it)."""

ENGINE_THREAD = ("createTimeSeriesEngine('{name}', 20ms, 20ms, <sum(price)>, "
                 "table(1:0, `ts`sym`price, [TIMESTAMP, SYMBOL, DOUBLE]), "
                 "table(1:0, `ts`sym`p, [TIMESTAMP, SYMBOL, DOUBLE]), NULL, true, `sym); "
                 "dropStreamEngine('{name}'); 0")

SPINNER = f"""
import threading
import _ziraduzuz as m
m.pn_init([])
ENGINE = {ENGINE_THREAD!r}
stop = threading.Event()
rounds = [0]
def spin():
    s = m.Session()
    while not stop.is_set():
        s.exec(ENGINE.format(name="spin"))
        rounds[0] += 1
spinner = threading.Thread(target=spin, daemon=True)
spinner.start()
"""
