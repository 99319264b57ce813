"""The README's programs, pasted into files and run as a user runs them,
against the session's MariaDB and the loopback model server."""
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pymysql
import pytest

from helpers import ROOT, make_dry_run, readme_blocks
from loopback_model import STAND_IN


@pytest.fixture
def run_program(tmp_path, address, passwords):
    def run(name, timeout=120, **environment):
        program = tmp_path / name
        program.write_text(readme_blocks()[name])
        env = {key: value for key, value in os.environ.items() if not key.startswith("OPENAI_")}
        env.update(SHOP_DB_HOST=address, SHOP_DB_PASSWORD=passwords["reader"], **environment)
        result = subprocess.run([sys.executable, str(program)], cwd=tmp_path, env=env,
                                capture_output=True, text=True, timeout=timeout)
        assert result.returncode == 0, result.stdout + result.stderr
        # Not one warning, at import, model construction or run.
        assert result.stderr == ""
        return result.stdout
    return run


def test_ask_py_answers_through_the_server_openai_base_url_names(run_program, model_server,
                                                                 api_key):
    out = run_program("ask.py", OPENAI_API_KEY=api_key, OPENAI_BASE_URL=model_server.base_url)
    assert out.startswith("Agent runner instance: ")
    assert api_key not in out
    # verbose=False: the answer follows, without the chain trace.
    assert out.endswith(f"\n{STAND_IN} There are 12 customers.\n")
    assert "> Entering new" not in out
    assert len(model_server.requests) == 3


@pytest.mark.parametrize("name", [
    pytest.param("many.py", marks=pytest.mark.skipif(
        importlib.util.find_spec("distributed") is None, reason="needs Dask's distributed")),
    "pool.py",
])
def test_many_questions_at_once_are_all_answered_right(run_program, model_server, api_key, name):
    out = run_program(name, timeout=600, OPENAI_API_KEY=api_key,
                      OPENAI_BASE_URL=model_server.base_url)
    answers = [line for line in out.splitlines() if line.startswith("How many")]
    expected = {"customers": 12, "orders": 20}
    assert answers == [f"How many {table} are there? {STAND_IN} There are {count} {table}."
                       for _ in range(100) for table, count in expected.items()]
    # Four workers, each with its runner built once.
    assert out.count("Agent runner instance: ") == 4


def test_local_py_needs_no_account(run_program):
    out = run_program("local.py", PYTHONPATH=str(ROOT / "examples"))
    assert out.startswith("Agent runner instance: ")
    assert "> Entering new SQL Agent Executor chain..." in out
    assert out.endswith(f"\n{STAND_IN} There are 12 customers.\n")


def test_reader_sql_makes_a_reader_with_limits(mariadb, address, passwords):
    # The session's reader was made by the recipe.
    host, port = address.split(":")
    connection = pymysql.connect(host=host, port=int(port), user="reader",
                                 password=passwords["reader"], database="shop")
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT @@max_statement_time, @@max_user_connections")
            assert cursor.fetchone() == (10.0, 5)
            with pytest.raises(pymysql.err.OperationalError, match="1142"):
                cursor.execute("DELETE FROM orders")
        more = [pymysql.connect(host=host, port=int(port), user="reader",
                                password=passwords["reader"]) for _ in range(4)]
        try:
            with pytest.raises(pymysql.err.OperationalError, match="1226"):
                pymysql.connect(host=host, port=int(port), user="reader",
                                password=passwords["reader"])
        finally:
            for extra in more:
                extra.close()
    finally:
        connection.close()


def commands(block):
    """The commands of a README shell block, without its comments."""
    lines = (line.split("#")[0].strip() for line in block.splitlines())
    return [line for line in lines if line]


def test_the_readme_local_py_is_the_one_in_examples():
    assert readme_blocks()["local.py"] == (ROOT / "examples" / "local.py").read_text()


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_the_first_steps_take_a_clone_to_an_answer():
    # The first shell: make install (which this suite's venv already is),
    # then make shop, which runs the shop server, as make's dry run shows.
    assert commands(readme_blocks()["first-shell"]) == ["make install", "make shop"]
    program, _, rest = make_dry_run("shop").splitlines()[-1].partition(" examples/shop_server.py")
    assert program.endswith("python") and rest == ""
    server = subprocess.Popen([sys.executable, str(ROOT / "examples" / "shop_server.py")],
                              cwd=ROOT, stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        printed = [server.stdout.readline() for _ in range(3)]
        exports = [line.strip() for line in printed if line.startswith("export ")]
        assert len(exports) == 2, printed
        # The second shell: the two lines printed, then the question, with
        # this suite's interpreter where the README has .venv's.
        second = commands(readme_blocks()["second-shell"])
        assert [line.split("=")[0] for line in second[:2]] == [line.split("=")[0] for line in exports]
        script = "\n".join(exports + [second[2].replace(".venv/bin/python", sys.executable)])
        env = {key: value for key, value in os.environ.items() if not key.startswith("OPENAI_")}
        asked = subprocess.run(["sh", "-c", script], cwd=ROOT, env=env, capture_output=True,
                               text=True, timeout=120)
        assert asked.returncode == 0, asked.stderr
        assert asked.stdout.endswith(f"\n{STAND_IN} There are 12 customers.\n")
        # Ctrl-C stops it, and its folder goes with it.
        directory = next(Path("/tmp").glob("orvantide-shop-*"), None)
        os.killpg(server.pid, signal.SIGINT)
        rest = server.communicate(timeout=120)[0]
    finally:
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
    assert server.returncode == 0
    assert rest.endswith("# Stopped the server.\n")
    assert directory is None or not directory.exists()
