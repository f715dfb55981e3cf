"""Resource values: the handle of a remote connection, made only by the engine."""
import os
import socket
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m

NODE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "123456"])
    print("ready", flush=True)
    sys.stdin.read()
""")


@pytest.fixture(scope="module")
def resource(tmp_path_factory):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    home = tmp_path_factory.mktemp("node-home")
    proc = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ, HOME=str(home)))
    assert proc.stdout.readline().strip() == "ready"
    m.pn_init([])
    conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "123456")
    yield m.Session().exec("h", {"h": conn})
    proc.stdin.close()
    assert proc.wait(timeout=60) == 0


def test_resource_text_type_and_refused_conversion(resource):
    assert type(resource) is m.Resource and isinstance(resource, m.Scalar)
    assert not resource.is_null()
    assert repr(resource) == "Resource(" + str(resource) + ")"
    assert (int(resource.type), str(resource.type), str(resource.form)) == (24, "RESOURCE", "SCALAR")
    with pytest.raises(m.NotSupportedError, match="^Cannot convert a Resource to python object.$"):
        resource.to_python()
    for call in (bool, int):
        with pytest.raises(m.NotSupportedError):
            call(resource)
