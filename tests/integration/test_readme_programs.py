"""The README's blocks, each run as the README says, in the order a reader
meets them: against the database `make shop` serves, with the loopback
model server in the place of a real model."""
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pymysql
import pytest

from children import recorded, recorder, run_make
from langchain_line import LANGCHAIN_1
from listed import ROOT
from readme import readme_blocks
from loopback_model import STAND_IN


def commands(block):
    """The commands of a README shell block, without its comments."""
    lines = (line.split("#")[0].strip() for line in block.splitlines())
    return [line for line in lines if line]


def run_command(block):
    """The command a program block's comment says runs it."""
    return [line.split(": ", 1)[1] for line in block.splitlines()
            if line.startswith("# Run it from the repository: ")]


def assert_shape(block, printed):
    """`printed`, the lines a server printed, are of the shape the README's
    block of them shows, a <...> standing for a value of its own."""
    shapes = block.splitlines()[1:]
    assert len(shapes) == len(printed), (shapes, printed)
    for shape, line in zip(shapes, printed, strict=False):
        pattern = r"[^\s<>]+".join(map(re.escape, re.split(r"<[a-z]+>", shape)))
        assert re.fullmatch(pattern, line), (shape, line)


# What Dask itself may print while many.py runs, as the README says: on a
# busy machine, at exit, a worker slow to stop is killed by its nanny, or a
# worker's heartbeat finds the scheduler already gone (with the traceback of
# the closed connection); and with port 8787 taken by another program, the
# dashboard moves to another port.
LOG_RECORD = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ")
CLOSED_CONNECTION = (r"Traceback \(most recent call last\):\n(.*\n)*"
                     r"distributed\.comm\.core\.CommClosedError: .*\n")
DASK_MAY_PRINT = [re.compile(pattern) for pattern in (
    LOG_RECORD.pattern + r"distributed\.nanny - WARNING - "
                         r"Worker process still alive after [\d.]+ seconds, killing\n",
    LOG_RECORD.pattern + r"distributed\.worker - ERROR - "
                         r"Failed to communicate with scheduler during heartbeat\.\n"
    + CLOSED_CONNECTION,
)]
DASHBOARD_MOVED = re.compile(
    r"\S+/distributed/node\.py:\d+: UserWarning: Port 8787 is already in use\.\n"
    r"Perhaps you already have a cluster running\?\n"
    r"Hosting the HTTP server on port \d+ instead\n"
    r"  warnings\.warn\(\n")


def without_dask_notes(stderr):
    """`stderr` without the records Dask may print; each record starts with
    its time stamp and runs to the next one."""
    stderr = DASHBOARD_MOVED.sub("", stderr, count=1)
    starts = [found.start() for found in LOG_RECORD.finditer(stderr)
              if found.start() == 0 or stderr[found.start() - 1] == "\n"]
    head = stderr[:starts[0]] if starts else stderr
    records = [
        stderr[start:end] for start, end in zip(starts, starts[1:] + [len(stderr)], strict=False)
    ]
    return head + "".join(record for record in records
                          if not any(note.fullmatch(record) for note in DASK_MAY_PRINT))


# On the older lines the module's ChatOpenAI is langchain-community's, which
# LangChain deprecates: each process that makes one is told so once, as the
# README says, with the line that made it (the program's; on the 0.1 line,
# LangChain's own).
OLD_CHAT_MODEL_WARNING = (r": LangChainDeprecationWarning: The class `ChatOpenAI` was deprecated "
                          r"in LangChain 0\.0\.10 .*\n")
OLD_CHAT_MODEL = re.compile(
    rf"\S+\.py:\d+{OLD_CHAT_MODEL_WARNING}  \S.*\n"
    # in a Dask worker, from the function many.py sent it, which has no source
    rf"|<dynamic-code>:\d+{OLD_CHAT_MODEL_WARNING}")


def without_old_chat_model_notes(stderr):
    return stderr if LANGCHAIN_1 else OLD_CHAT_MODEL.sub("", stderr)


def without_openai(environment):
    return {key: value for key, value in environment.items() if not key.startswith("OPENAI_")}


# The answers the programs print about the sample database.
COUNTS = {"customers": 12, "orders": 20}


def assert_runs_its_program(target, script):
    """`make TARGET` runs SCRIPT with the venv's python, a recorder here,
    and nothing else."""
    with tempfile.TemporaryDirectory() as folder:
        python = recorder(Path(folder) / "python")
        run_make("-o", "install", target, f"PY={python}")
        assert [run["arguments"] for run in recorded(python)] == [[script]]


class Reader:
    """Someone going through the README from the top, with a fresh clone
    (this tree, whose venv is this suite's interpreter), the database that
    `make shop` serves, and the loopback model in the place of a real one.
    Each block is run as the README says, by the method of its name."""

    def __init__(self, folder, model_server, api_key):
        self.folder = folder
        self.model_server = model_server
        self.api_key = api_key
        self.shop = self.model = None
        self.exports = self.model_exports = []
        self.skipped = []

    def exported(self):
        """The variables of the two lines make shop printed."""
        return dict(line.removeprefix("export ").split("=", 1) for line in self.exports)

    def shell(self, script, cwd=ROOT):
        """A shell script run in the clone, as the README's shells are, with
        this suite's interpreter where the README has .venv's."""
        script = script.replace(".venv/bin/python", sys.executable)
        result = subprocess.run(["sh", "-c", script], cwd=cwd,
                                env=without_openai(os.environ), capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout

    def program(self, name, block, timeout=120, without_notes=lambda stderr: stderr):
        """The program of examples/NAME, which the block shows as it is, run
        by the command its second line gives."""
        assert block == (ROOT / "examples" / name).read_text()
        [command] = run_command(block)
        return self.run(command, timeout, without_notes)

    def run(self, command, timeout=120, without_notes=lambda stderr: stderr, cwd=ROOT):
        """A command of the README's, run from the clone with the two exports
        and the model's key and server. `without_notes` takes out of its
        stderr what the README says it may print."""
        env = without_openai(os.environ)
        env.update(self.exported())
        env.update(OPENAI_API_KEY=self.api_key, OPENAI_BASE_URL=self.model_server.base_url)
        result = subprocess.run(["sh", "-c", command.replace(".venv/bin/python", sys.executable)],
                                cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
        assert result.returncode == 0, result.stdout + result.stderr
        # Not one warning, at import, model construction or run.
        assert without_old_chat_model_notes(without_notes(result.stderr)) == "", result.stderr
        return result.stdout

    def first_shell(self, block):
        # make install is what made this suite's venv; make shop runs the
        # shop server.
        assert commands(block) == ["make install", "make shop"]
        assert_runs_its_program("shop", "examples/shop_server.py")
        # Its folder goes in one of this test's, where the test finds it.
        (self.folder / "tmp").mkdir()
        env = {**os.environ, "TMPDIR": str(self.folder / "tmp")}
        self.shop = subprocess.Popen([sys.executable, str(ROOT / "examples" / "shop_server.py")],
                                     cwd=ROOT, env=env, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        # Its stdout is the two lines to paste, and nothing else.
        self.exports = [self.shop.stdout.readline().strip() for _ in range(2)]
        assert all(line.startswith("export ") for line in self.exports), self.exports

    def shop_prints(self, block):
        assert_shape(block, self.exports)

    def second_shell(self, block):
        # The two lines make shop printed, pasted, then the question.
        out = self.shell("\n".join(self.exports + commands(block)))
        assert out.endswith(f"\n{STAND_IN} There are {COUNTS['customers']} customers.\n")

    def ask_py(self, block):
        asked = len(self.model_server.requests)
        out = self.program("ask.py", block)
        assert out.startswith("Agent runner instance: ")
        assert self.api_key not in out
        # verbose=False: the answer follows, without the chain trace.
        assert out.endswith(f"\n{STAND_IN} There are {COUNTS['customers']} customers.\n")
        assert "> Entering new" not in out
        assert len(self.model_server.requests) - asked == 3

    def model_prints(self, block):
        # make model runs the loopback model's own program, as make's dry
        # run shows; it serves until the ask shell is done.
        assert_runs_its_program("model", "examples/loopback_model.py")
        self.model = subprocess.Popen(
            [sys.executable, str(ROOT / "examples" / "loopback_model.py")], cwd=ROOT,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.model_exports = [self.model.stdout.readline().strip() for _ in range(2)]
        assert_shape(block, self.model_exports)

    def ask_shell(self, block):
        # The four lines, pasted, then the program, run from the clone.
        out = self.shell("\n".join(self.exports + self.model_exports + commands(block)))
        assert out.startswith("Agent runner instance: ")
        assert out.endswith(f"\n{STAND_IN} There are {COUNTS['customers']} customers.\n")
        os.killpg(self.model.pid, signal.SIGINT)
        assert self.model.communicate(timeout=60) == (
            "", "# The scripted stand-in model serves until Ctrl-C.\n"
                "# Stopped the model server.\n")
        assert self.model.returncode == 0

    def robust_py(self, block):
        out = self.program("robust.py", block)
        assert out.endswith(f"\n{STAND_IN} There are {COUNTS['customers']} customers.\n")

    def quiet_py(self, block):
        # The answer alone: the runner's line went elsewhere.
        out = self.program("quiet.py", block)
        assert out == f"{STAND_IN} There are {COUNTS['customers']} customers.\n"

    def own_database_py(self, block):
        asked = len(self.model_server.requests)
        out = self.program("own_database.py", block)
        assert out.endswith(f"\n{STAND_IN} There are {COUNTS['customers']} customers.\n")
        # The model was shown the two tables alone, with their sample rows.
        prompts = json.dumps(self.model_server.requests[asked:])
        assert "customers, orders" in prompts and "order_items" not in prompts
        # What the schema tool describes them with: two sample rows each.
        import orvantide
        exported = self.exported()
        uri = (f"mysql+pymysql://reader:{exported['SHOP_DB_PASSWORD']}@"
               f"{exported['SHOP_DB_HOST']}/shop")
        assert 'include_tables=["customers", "orders"]' in block
        assert "sample_rows_in_table_info=2" in block
        db = orvantide.SQLDatabase.from_uri(uri, include_tables=["customers", "orders"],
                                            sample_rows_in_table_info=2)
        try:
            assert "2 rows from customers table" in db.get_table_info()
        finally:
            db._engine.dispose()

    def local_py(self, block):
        # The program in examples is the block, run by the command its
        # comment gives; it serves its model itself.
        assert block == (ROOT / "examples" / "local.py").read_text()
        out = self.shell("\n".join(self.exports + run_command(block)))
        assert out.startswith("Agent runner instance: ")
        assert "> Entering new SQL Agent Executor chain..." in out
        assert out.endswith(f"\n{STAND_IN} There are {COUNTS['customers']} customers.\n")

    def own_warnings(self, block):
        # After the import, with the program's own call that LangChain
        # warns about.
        program = f"import orvantide\n{block}\norvantide.OpenAI(openai_api_key='k')\n"
        (self.folder / "own_warnings.py").write_text(program)
        assert self.run(".venv/bin/python own_warnings.py", cwd=self.folder) == ""

    def reader_sql(self, block):
        # The shop's reader is the user of the recipe, with its limits.
        exported = self.exported()
        host, port = exported["SHOP_DB_HOST"].split(":")
        login = dict(host=host, port=int(port), user="reader",
                     password=exported["SHOP_DB_PASSWORD"])
        assert "MAX_STATEMENT_TIME 10 MAX_USER_CONNECTIONS 5" in block
        connections = [pymysql.connect(**login, database="shop")]
        try:
            with connections[0].cursor() as cursor:
                cursor.execute("SELECT @@max_statement_time, @@max_user_connections")
                assert cursor.fetchone() == (10.0, 5)
                with pytest.raises(pymysql.err.OperationalError, match="1142"):
                    cursor.execute("DELETE FROM orders")
            connections += [pymysql.connect(**login) for _ in range(4)]
            with pytest.raises(pymysql.err.OperationalError, match="1226"):
                pymysql.connect(**login)
        finally:
            for connection in connections:
                connection.close()

    def many_questions(self, name, block, without_notes=lambda stderr: stderr):
        out = self.program(name, block, timeout=600, without_notes=without_notes)
        answers = [line for line in out.splitlines() if line.startswith("How many")]
        assert answers == [f"How many {table} are there? {STAND_IN} There are {count} {table}."
                           for _ in range(100) for table, count in COUNTS.items()]
        # Four workers, each with its runner built once, if it got any
        # question at all (Dask's scheduler may leave a late one without).
        assert 1 <= out.count("Agent runner instance: ") <= 4

    def many_py(self, block):
        if importlib.util.find_spec("distributed") is None:
            self.skipped.append("many.py, which needs Dask's distributed")
        else:
            self.many_questions("many.py", block, without_notes=without_dask_notes)

    def pool_py(self, block):
        self.many_questions("pool.py", block)

    def typed_py(self, block):
        assert self.program("typed.py", block) == "connected\n"

    def stop_the_shop(self):
        """Ctrl-C in the first shell: the server stops, and its folder goes
        with it."""
        [directory] = (self.folder / "tmp").glob("orvantide-shop-*")
        os.killpg(self.shop.pid, signal.SIGINT)
        rest = self.shop.communicate(timeout=120)[0]
        assert self.shop.returncode == 0
        assert rest == ""  # its notes go to stderr
        assert not directory.exists()

    def kill_the_servers(self):
        for server in (self.shop, self.model):
            if server is not None:
                if server.poll() is None:
                    os.killpg(server.pid, signal.SIGKILL)
                    server.wait()
                server.stdout.close()


def step(name):
    """The Reader's method for the block of that name."""
    return getattr(Reader, name.replace("-", "_").replace(".", "_"))


@pytest.mark.same_on_every_interpreter
@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_the_readme_from_top_to_bottom(tmp_path, model_server, api_key):
    reader = Reader(tmp_path, model_server, api_key)
    try:
        for name, block in readme_blocks().items():
            step(name)(reader, block)
        reader.stop_the_shop()
    finally:
        reader.kill_the_servers()
    if reader.skipped:
        pytest.skip(f"ran every block but {', '.join(reader.skipped)}")


# The reader's limit, from its recipe, and what the server says to one more.
REFUSED = ("cannot open the database: (pymysql.err.OperationalError) (1226, \"User 'reader' has "
           "exceeded the 'max_user_connections' resource (current value: 5)\")")


@pytest.mark.same_on_every_interpreter
@pytest.mark.same_on_every_line
@pytest.mark.parametrize("name", ["many.py", "pool.py"])
def test_a_worker_over_the_users_limit_ends_the_run_with_the_refusal(
        name, tmp_path, address, passwords, model_server, api_key):
    if name == "many.py" and importlib.util.find_spec("distributed") is None:
        pytest.skip("needs Dask's distributed")
    block = (ROOT / "examples" / name).read_text()
    assert "WORKERS = 4  #" in block
    (tmp_path / name).write_text(block.replace("WORKERS = 4  #", "WORKERS = 6  #", 1))
    env = without_openai(os.environ) | {
        "SHOP_DB_HOST": address, "SHOP_DB_PASSWORD": passwords["reader"],
        "OPENAI_API_KEY": api_key, "OPENAI_BASE_URL": model_server.base_url}
    result = subprocess.run([sys.executable, name], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 1
    # The message closes the output: the refusal, then SQLAlchemy's line
    # about its error.
    *_, refused, background = result.stderr.splitlines()
    assert refused.removeprefix("RuntimeError: ") == REFUSED, result.stderr
    assert re.fullmatch(r"\(Background on this error at: https://sqlalche\.me/e/\w+/e3q8\)",
                        background), result.stderr
    # No question was asked.
    assert not any(line.startswith("How many") for line in result.stdout.splitlines())


STAMP = "2026-12-19 11:40:33,121 - "
HEARTBEAT = (STAMP + "distributed.worker - ERROR - "
             "Failed to communicate with scheduler during heartbeat.\n")
TRACEBACK = ("Traceback (most recent call last):\n"
             '  File "…/distributed/comm/tcp.py", line 226, in read\n'
             "tornado.iostream.StreamClosedError: Stream is closed\n\n"
             "The above exception was the direct cause of the following exception:\n\n"
             "Traceback (most recent call last):\n"
             '  File "…/distributed/worker.py", line 1165, in heartbeat\n')
CLOSED = "distributed.comm.core.CommClosedError: in <TCP (closed)>: Stream is closed\n"
KILLED = (STAMP + "distributed.nanny - WARNING - "
          "Worker process still alive after 4.0 seconds, killing\n")
MOVED = ("/venv/lib/python3.12/site-packages/distributed/node.py:195: UserWarning: Port 8787 is "
         "already in use.\nPerhaps you already have a cluster running?\n"
         "Hosting the HTTP server on port 39535 instead\n  warnings.warn(\n")


@pytest.mark.parametrize("stderr, left", [
    (KILLED + KILLED + HEARTBEAT + TRACEBACK + CLOSED + MOVED, ""),
    (MOVED + KILLED, ""),
    # A heartbeat failing for another reason, or any other record or line,
    # is not one of them.
    (HEARTBEAT + TRACEBACK + "ValueError: boom\n", HEARTBEAT + TRACEBACK + "ValueError: boom\n"),
    (KILLED + STAMP + "distributed.worker - WARNING - Scheduler was unaware of this worker\n",
     STAMP + "distributed.worker - WARNING - Scheduler was unaware of this worker\n"),
    ("DeprecationWarning: x\n" + KILLED, "DeprecationWarning: x\n"),
    (KILLED.replace("4.0 seconds, killing", "4.0 seconds, killing!"),
     KILLED.replace("4.0 seconds, killing", "4.0 seconds, killing!")),
], ids=["all-of-them", "dashboard-moved", "other-failure", "other-record", "other-line",
        "other-text"])
def test_only_the_notes_the_readme_names_are_taken_out(stderr, left):
    assert without_dask_notes(stderr) == left


def run_example(name, env, timeout=300):
    return subprocess.run([sys.executable, str(ROOT / "examples" / name)], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.same_on_every_interpreter
@pytest.mark.parametrize("server", ["down", "refusing"])
def test_ask_says_in_one_line_which_model_server_failed(server, address, passwords, model_server):
    url = "http://127.0.0.1:9/v1" if server == "down" else model_server.base_url
    env = without_openai(os.environ) | {
        "SHOP_DB_HOST": address, "SHOP_DB_PASSWORD": passwords["reader"],
        "OPENAI_API_KEY": "sk-not-the-servers-key", "OPENAI_BASE_URL": url}
    result = run_example("ask.py", env)
    assert result.returncode == 1, result.stderr
    [line] = without_old_chat_model_notes(result.stderr).splitlines()
    said = "Connection error." if server == "down" else "Error code: 401"
    assert line.startswith(f"cannot ask the model at {url}: {said}"), line
    assert "sk-not-the-servers-key" not in line


def free_text_first():
    """A script for the loopback model that answers its first turn in free
    text, outside the agent's format, and plays its usual part after."""
    from loopback_model import scripted_reply
    turns = []

    def script(prompt):
        turns.append(prompt)
        return "I think there are quite a few customers." if len(turns) == 1 else \
            scripted_reply(prompt)
    return script


@pytest.mark.same_on_every_interpreter
@pytest.mark.parametrize("robust", [True, False])
def test_the_robust_recipe_survives_a_free_text_reply(robust, tmp_path, address, passwords,
                                                      api_key):
    from loopback_model import LoopbackModel
    block = readme_blocks()["robust.py"]
    flag = "runner.agent_runner.handle_parsing_errors = True\n"
    assert flag in block
    (tmp_path / "robust.py").write_text(block if robust else block.replace(flag, ""))
    with LoopbackModel(api_key, script=free_text_first()) as server:
        env = without_openai(os.environ) | {
            "SHOP_DB_HOST": address, "SHOP_DB_PASSWORD": passwords["reader"],
            "OPENAI_API_KEY": api_key, "OPENAI_BASE_URL": server.base_url}
        result = subprocess.run([sys.executable, "robust.py"], cwd=tmp_path, env=env,
                                capture_output=True, text=True, timeout=300)
    if robust:
        assert result.returncode == 0, result.stderr
        assert result.stdout.endswith(f"{STAND_IN} There are {COUNTS['customers']} customers.\n")
    else:
        assert result.returncode == 1
        assert "handle_parsing_errors=True" in result.stderr
