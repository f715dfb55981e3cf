"""What the numeric-width tests share: each engine number type with the pandas
nullable dtype that carries it (and its nulls) into the engine, and a session."""
import pytest

import _ziraduzuz as m

KINDS = {"BOOL": "boolean", "SHORT": "Int16", "INT": "Int32", "LONG": "Int64", "FLOAT": "Float32",
         "DOUBLE": "Float64"}


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()
