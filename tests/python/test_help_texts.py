"""What help() shows: every published built-in names itself with its
registered signature and description, and the classes and functions of the
module carry docstrings with named parameters."""
import inspect
import re
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


BUILTINS = sorted(n for n in dir(m) if n.startswith("_") and not n.startswith("__")
                  and isinstance(getattr(m, n), m.FunctionDef))
PLUGIN = sorted(n for n in dir(m) if n.startswith("plugin_backtest_"))


def engine_names(attribute):
    """The engine names an attribute may stand for ("_append_" is "append!")."""
    name = attribute[1:]
    return {name, name[:-1] + "!"} if name.endswith("_") else {name}


def test_the_built_ins_are_published():
    assert len(BUILTINS) > 900 and len(PLUGIN) > 30


@pytest.mark.parametrize("attribute", BUILTINS)
def test_a_built_in_doc_starts_with_its_signature(attribute):
    doc = getattr(m, attribute).__doc__
    assert doc and doc.strip()
    assert doc.split("(")[0] in engine_names(attribute), doc


@pytest.mark.parametrize("attribute", PLUGIN)
def test_a_backtest_function_names_itself(attribute):
    doc = getattr(m, attribute).__doc__
    assert doc.startswith(attribute[len("plugin_backtest_"):] + "(")


@pytest.mark.parametrize("attribute, first, line", [
    ("_mavg", "mavg(X, window, [minPeriods])", "Moving average of X over windows of the last `window` rows."),
    ("_cumsum", "cumsum(X)", "Cumulative sum of X."),
    ("_wavg", "wavg(X, Y)", "Average of X weighted by Y."),
])
def test_the_doc_holds_the_registered_signature_and_description(attribute, first, line):
    assert getattr(m, attribute).__doc__ == first + "\n\n" + line


def test_the_doc_is_there_at_import_and_help_shows_it():
    code = textwrap.dedent("""
        import pydoc, _ziraduzuz as m
        print(m._mavg.__doc__)
        m.pn_init([])
        print(pydoc.render_doc(m._mavg, renderer=pydoc.plaintext))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("mavg(X, window, [minPeriods])") == 2 and "Moving average" in out.stdout


def public_classes():
    """The value, connection and engine classes (the exception classes keep no docstring)."""
    return sorted((n, c) for n, c in vars(m).items()
                  if isinstance(c, type) and not issubclass(c, BaseException) and not n.startswith("_"))


@pytest.mark.parametrize("name, cls", public_classes(), ids=[n for n, _ in public_classes()])
def test_a_class_has_a_docstring(name, cls):
    assert cls.__doc__ and cls.__doc__.strip() and "\n" not in cls.__doc__.strip()[:1]


def signature_lines(obj):
    """The signature lines pybind11 writes at the head of a routine's doc."""
    doc = getattr(obj, "__doc__", None) or ""
    return [line for line in doc.splitlines() if "(" in line and "->" in line]


def routines():
    """Public methods (and constructors) of the public classes, and the module's functions."""
    for cname, cls in public_classes():
        for aname, attr in vars(cls).items():
            if aname.startswith("_") and aname not in ("__init__", "__call__"):
                continue
            target = getattr(cls, aname, None)
            if inspect.isroutine(target):
                yield f"{cname}.{aname}", target
    for fname, fn in vars(m).items():
        if not fname.startswith("__") and inspect.isbuiltin(fn):
            yield fname, fn


ROUTINES = sorted(routines(), key=lambda r: r[0])


def test_there_are_methods_to_check():
    names = {name for name, _ in ROUTINES}
    assert {"Session.exec", "Session.call", "OLTPConnectionImpl.connect", "create_table", "pn_init"} <= names


def test_no_method_signature_shows_a_numbered_parameter():
    numbered = [name for name, fn in ROUTINES
                if any(re.search(r"\barg\d+\b", line) for line in signature_lines(fn))]
    assert numbered == []
