"""`make demo`'s script, run as a user runs it: with no API key it uses the
scripted stand-in; with OPENAI_API_KEY and OPENAI_BASE_URL it talks to the
OpenAI-compatible server they name (here the loopback one)."""
import os
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).parents[2] / "examples" / "demo.py"


def run_demo(*question, **environment):
    env = {name: value for name, value in os.environ.items() if not name.startswith("OPENAI_")}
    env.update(environment)
    result = subprocess.run([sys.executable, str(DEMO), *question], env=env, capture_output=True,
                            text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_demo_answers_with_the_stand_in():
    out = run_demo()
    assert "scripted STAND-IN model" in out
    assert out.splitlines()[-3:] == ["Question: How many customers are there?",
                                     "Answer:   There are 12 customers.",
                                     "==> Stopped the servers"]


def test_demo_uses_the_configured_server(model_server, api_key):
    out = run_demo("How", "many", "products", "are", "there?", OPENAI_API_KEY=api_key,
                   OPENAI_BASE_URL=model_server.base_url, OPENAI_MODEL="configured")
    assert f"Using the model configured at {model_server.base_url}" in out
    assert "Answer:   There are 8 products." in out
    assert api_key not in out
    assert {body["model"] for _, body in model_server.requests} == {"configured"}
