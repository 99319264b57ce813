"""The README's programs, pasted into files and run as a user runs them,
against the session's MariaDB and the loopback model server."""
import importlib.util
import os
import subprocess
import sys

import pymysql
import pytest

from helpers import ROOT, readme_blocks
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
