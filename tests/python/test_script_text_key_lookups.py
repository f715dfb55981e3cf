"""Dictionary reads and writes by text key from one place in a script that meets many dictionaries
and keys (the interpreter remembers where a key was last found): every read and the final contents
agree with a Python dict model, whatever the key order, removals, missing keys, key type (STRING,
SYMBOL), value type (ANY, DOUBLE) or synchronisation, and a value read before its entry is
overwritten keeps what it read."""
import random

import pytest

import _ziraduzuz as m

TRACE = """def trace(ds, which, ks, vs, ops) {
    got = array(ANY, 0)
    for (i in 0:size(ops)) {
        d = ds[which[i]]
        k = ks[i]
        op = ops[i]
        if (op == 0) got.append!(d[k])
        else if (op == 1) d[k] = vs[i]
        else if (op == 2) erase!(d, k)
        else if (op == 3) got.append!(d.k3)
        else {
            held = d[k]
            d[k] = vs[i]
            got.append!(held)
        }
    }
    return got
}"""

MAKERS = {
    "STRING->ANY": "dict(STRING, ANY)",
    "SYMBOL->ANY": "dict(SYMBOL, ANY)",
    "synchronized STRING->ANY": "syncDict(STRING, ANY)",
    "STRING->DOUBLE": "dict(STRING, DOUBLE)",
    "STRING->LONG": "dict(STRING, LONG)",
    "SYMBOL->BOOL": "dict(SYMBOL, BOOL)",
}


def value_of(kind, rng):
    """A value the dictionary kind takes: numbers, integers it converts, texts for ANY."""
    r = rng.random()
    if kind.endswith("BOOL"):
        return r < 0.5
    if kind.endswith("LONG"):
        return rng.randint(-10**12, 10**12)
    if kind.endswith("DOUBLE"):
        return rng.uniform(-1e6, 1e6) if r < 0.6 else rng.randint(-99, 99)
    return rng.uniform(-1e6, 1e6) if r < 0.6 else rng.randint(-99, 99) if r < 0.7 else f"t{rng.randint(0, 99)}"


def script_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return f"{v}l"
    return repr(float(v)) if isinstance(v, float) else '"' + v + '"'


@pytest.mark.parametrize("kind", list(MAKERS))
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reads_and_writes_from_one_site_agree_with_a_dict_model(kind, seed):
    rng = random.Random(seed)
    typed = kind.endswith("DOUBLE")
    # Keys of one length (compared byte by byte) and of others, and the constant key k3.
    keys = [f"60{i:04d}.XSHG" for i in range(12)] + ["k3", "a", "longer key text"]
    s = m.Session()
    s.exec(TRACE)
    models = []
    for j in range(3):
        order = keys[:]
        rng.shuffle(order)
        s.exec(f"d{j} = {MAKERS[kind]}")
        model = {}
        for k in order[: rng.randint(5, len(order))]:
            v = value_of(kind, rng)
            s.exec(f'd{j}["{k}"] = {script_value(v)}')
            model[k] = v
        models.append(model)
    s.exec("ds = [d0, d1, d2]")
    n = 3000
    which, ks, vs, ops = [], [], [], []
    want = []
    for _ in range(n):
        j = rng.randrange(3)
        model = models[j]
        # Mostly walk a dictionary's keys in its own order, as a strategy's loop does.
        k = list(model)[rng.randrange(len(model))] if model and rng.random() < 0.8 else rng.choice(keys)
        op = rng.choice([0, 0, 1, 1, 2, 3, 4])
        v = value_of(kind, rng)
        which.append(j), ks.append(k), vs.append(v), ops.append(op)
        if op == 0:
            want.append(model.get(k))
        elif op == 1:
            model[k] = v
        elif op == 2:
            model.pop(k, None)
        elif op == 3:
            want.append(model.get("k3"))
        else:
            want.append(model.get(k))
            model[k] = v
    s.variable({"which": which, "ks": ks, "ops": ops, "vs": vs})
    got = s.exec("trace(ds, which, ks, vs, ops)").to_list()
    assert got == pytest.approx(want) if typed else got == want
    for j, model in enumerate(models):
        keys_got = s.exec(f"keys(d{j})").to_list()
        values_got = s.exec(f"values(d{j})").to_list()
        assert dict(zip(keys_got, values_got)) == model
        assert sorted(keys_got) == sorted(model)


NESTED = """def nested(mutable d, ks, js, vs, ops) {
    got = array(ANY, 0)
    for (i in 0:size(ops)) {
        k = ks[i]
        op = ops[i]
        if (op == 0) got.append!(d[k][js[i]])
        else if (op == 1) d[k][js[i]] = vs[i]
        else if (op == 2) {
            kept = d[k]
            kept[js[i]] = vs[i]
        }
        else got.append!(size(d[k]))
    }
    return got
}"""


@pytest.mark.parametrize("inner", ["vector", "dictionary"])
@pytest.mark.parametrize("seed", [4, 5])
def test_entries_holding_vectors_and_dictionaries_are_read_and_written_where_they_are_kept(inner, seed):
    # d[k][j] = v reaches the entry itself; a variable assigned from d[k] is a vector of its own, or
    # the same dictionary.
    rng = random.Random(seed)
    keys = [f"60{i:04d}.XSHG" for i in range(8)]
    s = m.Session()
    s.exec(NESTED)
    s.exec("d = dict(STRING, ANY)")
    model = {}
    for k in keys:
        if inner == "vector":
            model[k] = [float(rng.randint(0, 9)) for _ in range(4)]
            s.exec(f'd["{k}"] = [{", ".join(map(repr, model[k]))}]')
        else:
            model[k] = {f"f{j}": float(rng.randint(0, 9)) for j in range(4)}
            s.exec(f'x = dict(STRING, ANY)\n' + "\n".join(f'x["{f}"] = {v!r}' for f, v in model[k].items()) +
                   f'\nd["{k}"] = x')
    ks, js, vs, ops, want = [], [], [], [], []
    for _ in range(600):
        k = keys[rng.randrange(len(keys))]
        j = rng.randrange(4)
        op = rng.choice([0, 0, 1, 2, 3])
        v = float(rng.randint(10, 99))
        slot = j if inner == "vector" else f"f{j}"
        ks.append(k), js.append(slot), vs.append(v), ops.append(op)
        if op == 0:
            want.append(model[k][slot])
        elif op == 1 or (op == 2 and inner == "dictionary"):
            model[k][slot] = v
        elif op == 3:
            want.append(len(model[k]))
    s.variable({"ks": ks, "js": js, "vs": vs, "ops": ops})
    assert s.exec("nested(d, ks, js, vs, ops)").to_list() == want
    for k in keys:
        got = s.exec(f'd["{k}"]')
        assert (got.to_list() if inner == "vector" else {f: got[f].to_python() for f in model[k]}) == model[k]


def test_keys_differing_in_one_byte_anywhere_are_told_apart_at_every_length():
    # Texts of 0 to 24 bytes, and the same texts with one byte changed at each place: every key reads
    # its own value, read in order (the remembered slot) and by hashing; a changed text is missing.
    keys, probes, want = [], [], []
    for n in range(25):
        base = "".join(chr(97 + (i * 7 + n) % 26) for i in range(n))
        keys.append(base)
        for k in range(n):
            probes.append(base[:k] + ("#" if base[k] != "#" else "$") + base[k + 1:])
            want.append(None)
    probes = keys + keys[::-1] + probes
    want = list(range(len(keys))) + list(range(len(keys)))[::-1] + want
    s = m.Session()
    s.exec("def readAll(d, ks) { got = array(ANY, 0); for (k in ks) got.append!(d[k]); return got }")
    s.variable({"ks": keys, "ps": probes})
    s.exec("d = dict(STRING, ANY)\nfor (i in 0:size(ks)) d[ks[i]] = i")
    assert s.exec("readAll(d, ps)").to_list() == want
