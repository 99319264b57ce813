"""What the README tells a user to type: its blocks and commands are run,
here, in the integration tests and in CI."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from helpers import ROOT, make_dry_run, readme_blocks

# Where each of the README's code blocks runs. The integration tests also run
# every block, in the README's order, as one reader going through it.
CHECKED_BLOCKS = {
    "first-shell": "tests/integration/test_readme_programs.py",
    "second-shell": "tests/integration/test_readme_programs.py",
    "ask.py": "tests/integration/test_readme_programs.py",
    "local.py": "tests/integration/test_readme_programs.py",
    "quiet.py": "tests/test_readme.py and tests/integration/test_readme_programs.py",
    "reader.sql": "tests/integration/conftest.py, which makes the agents' reader with it, and "
                  "tests/integration/test_readme_programs.py",
    "many.py": "tests/integration/test_readme_programs.py",
    "pool.py": "tests/integration/test_readme_programs.py",
}


def same_everywhere(test):
    """For a test that reads only the README and the build scripts: its
    verdict is the same in every leg of CI."""
    return pytest.mark.same_on_every_interpreter(pytest.mark.same_on_every_line(test))


@same_everywhere
def test_every_block_is_run_somewhere():
    assert set(readme_blocks()) == set(CHECKED_BLOCKS)


def make_targets_run_by_ci():
    """The targets .ci/run makes, and those that make's dry run of each
    shows it making in turn."""
    pending = re.findall(r"^\s*leg [\w.-]+ make ([\w.-]+)", (ROOT / ".ci/run").read_text(), re.M)
    reached = set()
    while pending:
        target = pending.pop()
        if target not in reached:
            reached.add(target)
            pending += re.findall(r"\bmake (?:--no-print-directory )?([\w.-]+)",
                                  make_dry_run(target))
    return reached


# README commands that serve until stopped, which CI cannot run as a leg: the
# test that runs what they run.
SERVING_COMMANDS = {
    "shop": "tests/integration/test_readme_programs.py, which runs its program and stops it",
}


@same_everywhere
def test_every_source_the_readme_names_is_there():
    section = (ROOT / "README.md").read_text().partition("## The sources")[2].partition("\n## ")[0]
    named = re.findall(r"^\| `(orvantide/[^`]+)`", section, re.M)
    assert named and [path for path in named if not (ROOT / path).is_file()] == []


@same_everywhere
@pytest.mark.parametrize("marker", ["same_on_every_interpreter", "same_on_every_line"])
def test_the_readme_names_the_files_each_marker_keeps_to_fewer_legs(marker):
    text = (ROOT / "README.md").read_text()
    entry = re.search(rf"^- `{marker}`:(.*?)(?=^- |^$)", text, re.M | re.S)[1]
    named = set(re.findall(r"`(tests/[\w/]+\.py)`", entry))
    marking = {str(path.relative_to(ROOT)) for path in (ROOT / "tests").rglob("test_*.py")
               if marker in path.read_text()}
    assert named == marking


@same_everywhere
@pytest.mark.parametrize("target, calls", [
    ("test", []),  # the drive's own default, a million
    ("test-pythons", ["100000"]),  # one command for each CPython: a loop, a
    ("test-sid", ["100000"]),      # sub-make's or the chroot's make
    ("test-i386", ["100000"]),
    ("test-sanitized", ["100000"]),
])
def test_the_reliability_drive_makes_the_calls_the_readme_gives(target, calls):
    assert re.findall(r"ORVANTIDE_RELIABILITY_CALLS=(\d+)", make_dry_run(target)) == calls


@same_everywhere
def test_every_make_command_of_the_readme_runs_in_ci():
    named = set(re.findall(r"`make ([\w.-]+)", (ROOT / "README.md").read_text()))
    assert named and named - set(SERVING_COMMANDS) <= make_targets_run_by_ci()


QUIET = readme_blocks()["quiet.py"]
# What a program goes on to do that LangChain itself warns about: the
# community OpenAI model, and Chain.run, which AgentRunner.run calls; run on a
# chain of LangChain's own fake model.
MODELS_AND_RUN = """
from orvantide import OpenAI
from langchain_core.language_models import FakeListLLM
from langchain_core.prompts import PromptTemplate
try:
    from langchain_classic.chains import LLMChain
except ImportError:
    from langchain.chains import LLMChain
OpenAI(openai_api_key="k")
LLMChain(llm=FakeListLLM(responses=["x"]), prompt=PromptTemplate.from_template("{q}")).run("q")
"""


@pytest.mark.real_dependencies
@pytest.mark.parametrize("code, options, printed", [
    ("import orvantide", [], "nothing"),
    # Other warnings at the import would be errors here.
    ("import orvantide", ["-W", "error"], "nothing"),
    ("import orvantide" + MODELS_AND_RUN, [], "the model's and the run's"),
    (QUIET, [], "nothing"),
    (QUIET + MODELS_AND_RUN, [], "nothing"),
], ids=["import", "import-W-error", "model-and-run", "quiet.py", "quiet.py-then-model-and-run"])
def test_import_noise(code, options, printed):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONWARNINGS"}
    result = subprocess.run([sys.executable, *options, "-c", code], env=env, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    if printed == "nothing":
        assert result.stderr == ""
    else:
        for name in ("OpenAI", "Chain.run"):
            assert f"`{name}` was deprecated" in result.stderr


# Texts a shell or make would otherwise change on the way.
QUESTIONS = [
    "Which products cost more than $100?",
    "It's \"quoted\", isn't it?",
    "a `date` $(shell echo hi) $$HOME \\ # % ; & | > *",
    "many   spaces   inside",
]


@same_everywhere
@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("question", QUESTIONS + [None])
def test_make_demo_passes_the_question_as_typed(question):
    """The command `make demo Q=...` runs, as the shell gets it: make's
    dry run prints it, and sh reads its arguments back."""
    arguments = [] if question is None else [f"Q={question}"]
    command = make_dry_run("demo", *arguments).splitlines()[-1]
    program, _, quoted = command.partition(" examples/demo.py ")
    assert program.endswith("python")
    given = subprocess.run(["sh", "-c", f'set -- {quoted}; printf "%s|%s" "$#" "$1"'],
                           capture_output=True, text=True, check=True).stdout
    assert given == f"1|{question or 'How many customers are there?'}"


@same_everywhere
@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("installed, reinstalls", [
    (None, True), ("before the sources", True), ("after the sources", False),
])
def test_the_package_is_reinstalled_only_when_its_sources_changed(tmp_path, installed,
                                                                  reinstalls):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").touch()
    if installed is not None:
        stamp = venv / "orvantide-installed.stamp"
        stamp.touch()
        if installed == "before the sources":
            os.utime(stamp, (0, 0))
    assert ("pip install" in make_dry_run("install", f"VENV={venv}")) == reinstalls
