"""A node lets in only the users of its store: logins checked against salted slow hashes kept in an
owner-only file under the node's home directory, and built-ins for the administrator to manage them.
The node runs in a child process on 127.0.0.1."""
import os
import re
import socket
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m

NODE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port"] + sys.argv[1:])
    # the process's own sessions are no logins: they act as the administrator
    print("ready", m.Session().exec("getUserList()").to_list(), flush=True)
    sys.stdin.read()
""")

REFUSED = "The user name or password is incorrect"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    def __init__(self, home, *args):
        self.home = home
        self.port = free_port()
        self.log = home / "node.log"
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen([sys.executable, "-c", NODE, str(self.port), *args], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=log, text=True,
                                         env=dict(os.environ, HOME=str(home)))
        ready = self.proc.stdout.readline().split(" ", 1)
        assert ready[0] == "ready"
        self.users_seen_locally = ready[1].strip()

    def connect(self, user, password):
        return m.RemoteConnectionImpl.connect("127.0.0.1", self.port, user, password)

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0
        return self.log.read_text()


@pytest.fixture
def home(tmp_path):
    m.pn_init([])
    return tmp_path


@pytest.fixture
def node(home):
    n = Node(home, "-adminPassword", "s3cret-admin")
    yield n
    n.stop()


def refusal(node, user, password):
    with pytest.raises(RuntimeError) as e:
        node.connect(user, password)
    return str(e.value)


def test_the_right_password_connects_and_wrong_ones_get_one_answer(node):
    assert node.connect("admin", "s3cret-admin").sql("x = 20; x + 22").to_python() == 42
    answers = {refusal(node, user, password) for user, password in [
        ("admin", "wrong"), ("admin", ""), ("nobody", "s3cret-admin"), ("", ""), ("Admin", "s3cret-admin"),
        ("admin", "s3cret-admin "), ("admin", "x" * 10000)]}
    assert answers == {REFUSED}


def test_the_user_file_is_owner_only_and_holds_no_password(node):
    node.connect("admin", "s3cret-admin").sql('createUser("bob", "bobs-password")')
    path = node.home / "node_users"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    text = path.read_bytes()
    for password in (b"s3cret-admin", b"bobs-password"):
        assert password not in text
        assert password.hex().encode() not in text
    names = [line.split(b"\t")[0] for line in text.splitlines()]
    assert sorted(names) == [b"admin", b"bob"]


def test_admin_manages_users_and_users_manage_only_themselves(node):
    admin = node.connect("admin", "s3cret-admin")
    admin.sql('createUser("bob", "pw-bob")')
    assert admin.sql("getUserList()").to_list() == ["admin", "bob"]
    bob = node.connect("bob", "pw-bob")
    assert bob.sql("1 + 1").to_python() == 2
    for script, function in [('createUser("eve", "pw")', "createUser"), ('deleteUser("admin")', "deleteUser"),
                             ('resetPwd("admin", "x")', "resetPwd"), ("getUserList()", "getUserList")]:
        with pytest.raises(RuntimeError, match=f"^{function}\\(\\) is only for the administrator"):
            bob.sql(script)
    with pytest.raises(RuntimeError, match="The old password is incorrect"):
        bob.sql('changePwd("not-mine", "new")')
    bob.sql('changePwd("pw-bob", "pw-bob-2")')
    assert refusal(node, "bob", "pw-bob") == REFUSED
    assert node.connect("bob", "pw-bob-2").sql("2").to_python() == 2
    admin.sql('resetPwd("bob", "reset-by-admin")')
    assert node.connect("bob", "reset-by-admin").sql("3").to_python() == 3
    for script, message in [('createUser("bob", "x")', "already exists"), ('createUser("1bad", "x")', "Invalid user"),
                            ('createUser("ok", "")', "must not be empty"), ('deleteUser("admin")', "cannot be deleted"),
                            ('deleteUser("ghost")', "doesn't exist"), ('resetPwd("ghost", "x")', "doesn't exist")]:
        with pytest.raises(RuntimeError, match=message):
            admin.sql(script)
    admin.sql('deleteUser("bob")')
    assert refusal(node, "bob", "reset-by-admin") == REFUSED
    assert admin.sql("getUserList()").to_list() == ["admin"]


def test_users_survive_a_restart_on_the_same_home(home):
    first = Node(home, "-adminPassword", "first-pw")
    first.connect("admin", "first-pw").sql('createUser("carol", "carols-pw")')
    first.stop()
    # the store exists: a new -adminPassword changes nothing
    second = Node(home, "-adminPassword", "other-pw")
    assert second.connect("carol", "carols-pw").sql("5").to_python() == 5
    assert second.connect("admin", "first-pw").sql("getUserList()").to_list() == ["admin", "carol"]
    assert refusal(second, "admin", "other-pw") == REFUSED
    second.stop()


def test_without_an_admin_password_a_random_one_is_written_once(home):
    node = Node(home)
    path = home / "node_admin_password"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    password = path.read_text().strip()
    assert len(password) >= 16
    assert node.connect("admin", password).sql("6").to_python() == 6
    log = node.stop()
    assert str(path) in log
    again = Node(home)
    assert path.read_text().strip() == password
    assert again.connect("admin", password).sql("7").to_python() == 7
    again.stop()


def test_failed_logins_are_logged_and_repeated_ones_close_the_connection(node):
    def frame(payload):
        return struct.pack("<I", len(payload)) + payload

    def text(t):
        return struct.pack("<I", len(t)) + t

    with socket.create_connection(("127.0.0.1", node.port), timeout=10) as s:
        for attempt in range(3):
            s.sendall(frame(b"\x01" + text(b"admin") + text(b"guess%d" % attempt)))
            size = struct.unpack("<I", s.recv(4))[0]
            reply = s.recv(size)
            assert reply[:1] == b"\x01" and reply[1:].decode() == REFUSED
        assert s.recv(1) == b""  # closed after the third failure
    log = node.stop()
    assert len(re.findall(r"Failed login from 127\.0\.0\.1:\d+ as user 'admin'", log)) == 3
    assert "after 3 failed logins" in log
    node.stop = lambda: None


def test_sessions_of_the_embedding_process_act_as_the_administrator(node):
    # the node's own process: no login, and the user built-ins work there
    assert node.users_seen_locally == "['admin']"
    admin = node.connect("admin", "s3cret-admin")
    assert admin.sql("getCurrentSessionAndUser()[1]").to_python() == "admin"
    # a process that is no node keeps no users
    s = m.Session()
    assert s.exec("1 + 1").to_python() == 2
    with pytest.raises(RuntimeError, match="only by a node"):
        s.exec("getUserList()")


def test_subscriptions_log_in_with_the_helper_or_the_connection(node):
    admin = node.connect("admin", "s3cret-admin")
    admin.sql("share streamTable(1000:0, `seq`sym, [LONG, SYMBOL]) as ticks")
    with pytest.raises(RuntimeError, match=REFUSED):
        m.subscribe_impl_with_conn(admin, "ticks", "wrong", print).user_id("admin").password("nope").submit()
    topic = m.subscribe_impl_with_conn(admin, "ticks", "right", print).submit()
    topic.unsubscribe()
    topic = m.subscribe_impl_with_conn(admin, "ticks", "given", print).user_id("admin").password(
        "s3cret-admin").submit()
    topic.unsubscribe()


@pytest.mark.parametrize("args", [["-adminPassword", "together-pw"], []])
def test_nodes_started_together_on_a_new_home_share_one_store(home, args):
    procs = []
    for k in range(6):
        port = free_port()
        with open(home / ("node%d.log" % k), "w") as log:
            procs.append((port, subprocess.Popen([sys.executable, "-c", NODE, str(port), *args], stdin=subprocess.PIPE,
                                                 stdout=subprocess.PIPE, stderr=log, text=True,
                                                 env=dict(os.environ, HOME=str(home)))))
    try:
        for k, (_, proc) in enumerate(procs):
            assert proc.stdout.readline().startswith("ready"), (home / ("node%d.log" % k)).read_text()
        password = args[1] if args else (home / "node_admin_password").read_text().strip()
        # one store, written once: every node knows the same administrator
        for port, _ in procs:
            admin = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", password)
            assert admin.sql("getUserList()").to_list() == ["admin"]
        assert sorted(p.name for p in home.iterdir() if p.name.startswith("node_users")) == ["node_users",
                                                                                             "node_users.lock"]
    finally:
        for _, proc in procs:
            proc.stdin.close()
            proc.wait(timeout=60)
