"""`make demo`'s script, run as a user runs it: with no API key it uses the
scripted stand-in; with OPENAI_API_KEY and OPENAI_BASE_URL it talks to the
OpenAI-compatible server they name (here the loopback one)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from children import outside_make
from listed import ROOT
from loopback_model import STAND_IN
from throwaway_mariadb import refused_port

DEMO = Path(__file__).parents[2] / "examples" / "demo.py"

# A Python program over the module, as the README's own are: what it prints
# depends on the LangChain line, not on the interpreter.
pytestmark = pytest.mark.same_on_every_interpreter


def run_demo(*question, **environment):
    env = {name: value for name, value in os.environ.items() if not name.startswith("OPENAI_")}
    env.update(environment)
    return subprocess.run([sys.executable, str(DEMO), *question], env=env, capture_output=True,
                          text=True, timeout=240)


def servers_left(out):
    """The processes still running from the demo's MariaDB directory."""
    directory = re.search(r"Starting a throwaway MariaDB server in (\S+)", out)[1]
    left = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if directory.encode() in cmdline.read_bytes():
                left.append(cmdline.parent.name)
        except OSError:
            pass  # gone meanwhile
    return left


def test_demo_answers_with_the_stand_in():
    result = run_demo()
    assert result.returncode == 0, result.stdout + result.stderr
    # The agent's steps are shown; no deprecation warning is.
    assert result.stderr == ""
    assert "scripted STAND-IN model" in result.stdout
    assert "> Entering new SQL Agent Executor chain..." in result.stdout
    assert result.stdout.splitlines()[-3:] == [
        "Question: How many customers are there?",
        f"Answer:   {STAND_IN} There are 12 customers.",
        "==> Stopped the servers",
    ]
    assert servers_left(result.stdout) == []


def test_demo_uses_the_configured_server(model_server, api_key):
    result = run_demo("How", "many", "products", "are", "there?", OPENAI_API_KEY=api_key,
                      OPENAI_BASE_URL=model_server.base_url, OPENAI_MODEL="configured")
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"Using the model configured at {model_server.base_url}" in result.stdout
    assert f"Answer:   {STAND_IN} There are 8 products." in result.stdout
    assert api_key not in result.stdout
    assert {body["model"] for _, body in model_server.requests} == {"configured"}


@pytest.mark.parametrize("server, expected", [
    ("unreachable", "could not be reached ([Errno 111] Connection refused). Set OPENAI_BASE_URL "
                    "to a server that answers, or unset OPENAI_API_KEY to use the scripted "
                    "stand-in."),
    ("refusing", "refused the key (401: Incorrect API key provided). Set OPENAI_API_KEY to a key "
                 "it accepts, or unset it to use the scripted stand-in."),
])
def test_a_failing_model_server_ends_the_demo_in_one_line(model_server, server, expected):
    key = "sk-not-the-right-one-0123456789"
    with refused_port() as port:
        url = model_server.base_url if server == "refusing" else f"http://127.0.0.1:{port}/v1"
        result = run_demo(OPENAI_API_KEY=key, OPENAI_BASE_URL=url)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"demo: the model server at {url} {expected}"]
    assert key not in result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == "==> Stopped the servers"
    assert servers_left(result.stdout) == []


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_make_demo_fails_with_makes_own_status():
    # The demo's own status is 1 (above); make reports a failed command as 2.
    # Its install step is this suite's venv, taken as made (-o install).
    env = outside_make("PYTHONPATH")
    env = {name: value for name, value in env.items() if not name.startswith("OPENAI_")}
    with refused_port() as port:
        env.update(OPENAI_API_KEY="sk-unused", OPENAI_BASE_URL=f"http://127.0.0.1:{port}/v1")
        result = subprocess.run(["make", "--no-print-directory", "-o", "install", "demo",
                                 f"PY={sys.executable}"], cwd=ROOT, env=env, capture_output=True,
                                text=True, timeout=240)
    assert result.returncode == 2
    assert "demo: the model server at " in result.stderr
    assert result.stdout.splitlines()[-1] == "==> Stopped the servers"
