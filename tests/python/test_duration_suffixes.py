"""Number suffixes an analyst writes in a bucketing query: the duration ones and the SHORT `h` that looks like one."""
import pytest

import _ziraduzuz as m

m.pn_init([])

TS = "2024.01.02T09:45:12.345"


@pytest.mark.parametrize("duration, bucket", [
    ("1H", "2024.01.02T09:00:00.000"),
    ("60m", "2024.01.02T09:00:00.000"),
    ("15m", "2024.01.02T09:45:00.000"),
    ("1s", "2024.01.02T09:45:12.000"),
    ("1d", "2024.01.02T00:00:00.000"),
    # The SHORT 1: a bucket of one millisecond, so the time stays as it is.
    ("1h", TS),
])
def test_bar_buckets_by_the_suffix_written(duration, bucket):
    s = m.Session()
    assert s.exec(f"string(bar({TS}, {duration}) == {bucket})") == "true"


@pytest.mark.parametrize("literal, type_name", [
    ("1h", "SHORT"), ("1l", "LONG"), ("1H", "DURATION"), ("60m", "DURATION"), ("100ms", "DURATION"),
    ("1M", "DURATION"), ("1y", "DURATION"),
])
def test_suffix_types(literal, type_name):
    assert m.Session().exec(f"typestr({literal})") == type_name
