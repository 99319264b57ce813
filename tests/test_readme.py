"""What the README tells a user to type: its blocks and commands are run,
here, in the integration tests and in CI."""
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement

from children import (environment_without, makefile_value, outside_make, recorded, recorder,
                      run_make, run_python)
from langchain_line import LANGCHAIN_1
from listed import LINE, ROOT
from readme import documentation, readme_blocks

# Where each of the README's code blocks runs. The integration tests also run
# every block, in the README's order, as one reader going through it.
# tests/test_typing.py also type-checks each Python program.
CHECKED_BLOCKS = {
    "first-shell": "tests/integration/test_readme_programs.py",
    "shop-prints": "tests/integration/test_readme_programs.py",
    "second-shell": "tests/integration/test_readme_programs.py",
    "model-prints": "tests/integration/test_readme_programs.py",
    "ask.py": "tests/integration/test_readme_programs.py",
    "ask-shell": "tests/integration/test_readme_programs.py",
    "local.py": "tests/integration/test_readme_programs.py",
    "own-warnings": "tests/test_readme.py and tests/integration/test_readme_programs.py",
    "reader.sql": "tests/integration/conftest.py, which makes the agents' reader with it, and "
                  "tests/integration/test_readme_programs.py",
    "many.py": "tests/integration/test_readme_programs.py",
    "pool.py": "tests/integration/test_readme_programs.py",
    "typed.py": "tests/integration/test_readme_programs.py",
    "robust.py": "tests/integration/test_readme_programs.py",
    "quiet.py": "tests/integration/test_readme_programs.py",
    "own_database.py": "tests/integration/test_readme_programs.py",
}


def same_everywhere(test):
    """For a test that reads only the README and the build scripts: its
    verdict is the same in every leg of CI."""
    return pytest.mark.same_on_every_interpreter(pytest.mark.same_on_every_line(test))


@same_everywhere
def test_every_block_is_run_somewhere():
    assert set(readme_blocks()) == set(CHECKED_BLOCKS)


@same_everywhere
def test_every_program_the_readme_shows_is_the_file_it_names():
    programs = {name: block for name, block in readme_blocks().items() if name.endswith(".py")}
    assert programs and {name: (ROOT / "examples" / name).read_text()
                         for name in programs} == programs


@same_everywhere
def test_the_dask_the_readme_installs_is_the_one_the_tests_run_many_py_with():
    said = re.search(r"install it first with `pip install ([\w-]+)`",
                     documentation().replace("\n", " "))[1]
    groups = tomllib.loads((ROOT / "pyproject.toml").read_text())["dependency-groups"]
    assert said in [Requirement(text).name for text in groups["line-checks"]]


def make_targets_run_by_ci():
    """The targets CI's legs make: in the Makefile's list of legs, each leg
    runs `.ci/leg LABEL make TARGET ...`."""
    return set(re.findall(r"^\t@\.ci/leg [\w.-]+ make ([\w.-]+)",
                          (ROOT / "Makefile").read_text(), re.M))


# README commands that CI cannot run as a leg, and the test that runs them
# or what they run: two serve until stopped, one removes what CI made.
NOT_LEGS = {
    "shop": "tests/integration/test_readme_programs.py, which runs its program and stops it",
    "model": "tests/integration/test_readme_programs.py, which runs its program and stops it",
    "clean": "test_make_clean_removes_the_venvs_and_the_builds",
    "listed": "test_make_listed_writes_the_headers_the_build_compiles",
}


@same_everywhere
def test_the_readme_names_every_source_and_only_those():
    # Each file under orvantide/ is in the table, but the header of a .cpp in it.
    section = (ROOT / "docs" / "sources.md").read_text()
    named = set(re.findall(r"^\| `(orvantide/[^`]+)`", section, re.M))
    sources = {str(path.relative_to(ROOT)) for path in (ROOT / "orvantide").rglob("*")
               if path.is_file() and "__pycache__" not in path.parts
               and not (path.suffix == ".hpp" and path.with_suffix(".cpp").exists())}
    assert named and named == sources


def test_the_readme_names_every_file_the_tests_share():
    text = documentation()
    paragraph = text.partition("What the tests share lives in `tests/`")[2].partition("\n\n")[0]
    named = set(re.findall(r"`(\w+\.py)`", paragraph))
    shared = {path.name for path in (ROOT / "tests").glob("*.py")
              if not path.name.startswith("test_") and path.name not in ("conftest.py", "twin.py")}
    assert named and named == shared


@same_everywhere
@pytest.mark.parametrize("marker", ["same_on_every_interpreter", "same_on_every_line"])
def test_the_readme_names_the_files_each_marker_keeps_to_fewer_legs(marker):
    text = documentation()
    entry = re.search(rf"^- `{marker}`:(.*?)(?=^- |^$)", text, re.M | re.S)[1]
    named = set(re.findall(r"`(tests/[\w/]+\.py)`", entry))
    marking = {str(path.relative_to(ROOT)) for path in (ROOT / "tests").rglob("test_*.py")
               if marker in path.read_text()}
    assert named == marking


@same_everywhere
@pytest.mark.parametrize("target", ["test", "test-pythons", "test-sid", "test-i386",
                                    "test-sanitized"])
def test_the_reliability_drive_makes_the_calls_the_readme_gives(tmp_path, target):
    # Each target run by make, with the venv's python, the sub-make and the
    # chroot recorded in place of running: one of each CPython, so one run.
    stand_in = recorder(tmp_path / "stand-in")
    run_make("-o", "install", "-o", "sanitized", target, f"PY={stand_in}", f"MAKE={stand_in}",
             f"CHROOT={stand_in}", "OTHER_PYTHONS=3.11", "SID_PYTHONS=3.14",
             "SANITIZER_RUNTIMES=", env=outside_make("ORVANTIDE_RELIABILITY_CALLS"))
    [run] = recorded(stand_in)
    given = [a.partition("=")[2] for a in run["arguments"]
             if a.startswith("ORVANTIDE_RELIABILITY_CALLS=")]
    calls = given or [run["calls"]]
    # The drive's own default, a million, in the main leg; 100,000 elsewhere.
    assert calls == ([None] if target == "test" else ["100000"])


@same_everywhere
def test_every_make_command_of_the_readme_runs_in_ci():
    named = set(re.findall(r"`make ([\w.-]+)", documentation()))
    assert named and named - set(NOT_LEGS) == make_targets_run_by_ci()
    assert set(NOT_LEGS) <= named


@same_everywhere
@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_make_listed_writes_the_headers_the_build_compiles(tmp_path):
    # On a tree with no venv and no build: the listing and its generator alone.
    shutil.copy(ROOT / "Makefile", tmp_path)
    shutil.copytree(ROOT / ".ci", tmp_path / ".ci")
    (tmp_path / "orvantide").mkdir()
    for name in ("base", "listing_facts.py"):
        shutil.copy(ROOT / "orvantide" / name, tmp_path / "orvantide")
    version = ".".join(map(str, sys.version_info[:2]))
    subprocess.run(["make", "--no-print-directory", "listed", f"PYTHON_VERSION={version}"],
                   cwd=tmp_path, check=True, env=outside_make(), capture_output=True)
    written = tmp_path / "build" / "generated"
    records = (written / "listed_methods.hpp").read_text()
    assert "inline constexpr MethodRecord connect = {" in records
    assert f"constexpr int pass_llm = {LINE.pass_llm};" in (written / "listed.hpp").read_text()
    built = ROOT / "build" / "generated"
    if built.is_dir():  # the headers the installed module was compiled with
        for name in ("listed.hpp", "listed_methods.hpp", "listing_text.hpp"):
            assert (written / name).read_text() == (built / name).read_text(), name


@same_everywhere
@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_make_clean_removes_the_venvs_and_the_builds(tmp_path):
    shutil.copy(ROOT / "Makefile", tmp_path)
    made = [".venv", ".venv-3.11", ".venv-langchain-0.3", "build/sanitized"]
    for path in made:
        (tmp_path / path).mkdir(parents=True)
    (tmp_path / "orvantide").mkdir()
    subprocess.run(["make", "--no-print-directory", "clean"], cwd=tmp_path, check=True,
                   env=outside_make(), capture_output=True)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["Makefile", "orvantide"]


# A program in steps, each closed by a line on stderr, so that what each
# printed can be told apart: the import, runner.run over a chain of
# LangChain's own fake model, then the program's own calls that LangChain
# warns about: the community OpenAI model and the chain's run.
STEPS = """
import sys
def step(name):
    print(f"<{name}>", file=sys.stderr, flush=True)
import orvantide
step("import")
from langchain_core.language_models import FakeListLLM
from langchain_core.prompts import PromptTemplate
try:
    from langchain_classic.chains import LLMChain
except ImportError:
    from langchain.chains import LLMChain
chain = LLMChain(llm=FakeListLLM(responses=["x", "y"]), prompt=PromptTemplate.from_template("{q}"))
step("chain")
runner = orvantide.AgentRunner.__new__(orvantide.AgentRunner)
runner.agent_runner = chain
runner.run("q")
step("runner.run")
orvantide.OpenAI(openai_api_key="k")
chain.run("q")
step("own calls")
"""
SILENCED = STEPS.replace('step("import")', 'step("import")\n' + readme_blocks()["own-warnings"])


def without_chosen_warnings():
    """This process's environment, less a PYTHONWARNINGS of the caller's."""
    return environment_without("PYTHONWARNINGS")


def steps_printed(options, env=None, code=STEPS):
    result = subprocess.run([sys.executable, *options, "-c", code],
                            env=without_chosen_warnings() | (env or {}), capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    printed = dict.fromkeys(["import", "chain", "runner.run", "own calls"], "")
    text = result.stderr
    for name in printed:
        printed[name], _, text = text.partition(f"<{name}>\n")
    return printed


@pytest.mark.real_dependencies
def test_the_module_warns_of_nothing_it_does_itself():
    printed = steps_printed([])
    assert (printed["import"], printed["runner.run"]) == ("", "")
    assert "`OpenAI` was deprecated" in printed["own calls"]
    # The older lines warn about Chain.run at its first call from outside
    # LangChain only, which runner.run made.
    assert ("`Chain.run` was deprecated" in printed["own calls"]) == LANGCHAIN_1


@pytest.mark.real_dependencies
def test_a_filter_after_the_import_silences_the_programs_own_calls():
    assert steps_printed([], code=SILENCED) == dict.fromkeys(
        ["import", "chain", "runner.run", "own calls"], "")


@pytest.mark.real_dependencies
@pytest.mark.parametrize("options, env", [
    (["-X", "dev"], {}),
    (["-W", "default"], {}),
    ([], {"PYTHONWARNINGS": "default"}),
], ids=["dev-mode", "W-option", "PYTHONWARNINGS"])
def test_warnings_chosen_for_the_process_show_everything(options, env):
    printed = steps_printed(options, env)
    assert "LangChainDeprecationWarning: Importing" in printed["import"]
    assert "`Chain.run` was deprecated" in printed["runner.run"]


@pytest.mark.real_dependencies
def test_warnings_as_errors_reach_the_import():
    # The import fails under -W error exactly where the listing's import
    # statements run as Python (the twin) fail: langchain-community's notice
    # of its sunset fails both, in the releases that give it; the older lines
    # put LangChain's own "default" filter in front of the option's.
    def imported(code):
        return subprocess.run([sys.executable, "-W", "error", "-c", code],
                              env=without_chosen_warnings(), capture_output=True, text=True,
                              cwd=ROOT / "tests")
    result = imported("import orvantide")
    listing = imported("import twin; twin.load()")
    assert "DeprecationWarning: " in result.stderr
    assert result.returncode == listing.returncode != 2


@pytest.mark.real_dependencies
def test_filters_added_during_the_import_stay():
    def added_by(statement):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
            import warnings
            before = list(warnings.filters)
            {statement}
            print(*[repr(entry) for entry in warnings.filters if entry not in before], sep="\\n")
            """)], env=without_chosen_warnings(), capture_output=True, text=True,
            check=True).stdout.splitlines()
    by_requests = added_by("import requests")
    assert by_requests and set(by_requests) <= set(added_by("import orvantide"))


@same_everywhere
@pytest.mark.parametrize("found, taken", [
    ({"3.11": 0}, "3.11"),
    ({"3.11": 0, "3.13": 0, "3.12": 0}, "3.13"),
    ({"3.12": 0, "3.14": 1}, "3.12"),  # a python3.14 that does not run
], ids=["only-3.11", "the-newest", "one-that-runs"])
def test_make_install_takes_the_newest_cpython_it_finds(tmp_path, found, taken):
    for version, status in found.items():
        python = tmp_path / f"python{version}"
        python.write_text(f"#!/bin/sh\nexit {status}\n")
        python.chmod(0o755)
    env = {"PATH": f"{tmp_path}:/usr/bin:/bin"}
    assert makefile_value("PYTHON", f"VENV={tmp_path}/v", env=env) == [f"{tmp_path}/python{taken}"]


@same_everywhere
def test_make_install_says_which_cpython_the_venv_holds():
    venv = Path(sys.prefix)
    version = "%d.%d" % sys.version_info[:2]
    def make_venv(*arguments):
        return subprocess.run(["make", "--no-print-directory", "venv", f"VENV={venv}", *arguments],
                              cwd=ROOT, env=outside_make("PYTHON_VERSION"), capture_output=True,
                              text=True)

    # On stderr: a server target runs make install first, and its stdout
    # holds the lines to paste alone.
    said = make_venv()
    assert (said.returncode, said.stdout, said.stderr) == (
        0, "", f"{venv}: Python {platform.python_version()}\n")
    other = "3.11" if version != "3.11" else "3.13"
    refused = make_venv(f"PYTHON_VERSION={other}")
    assert refused.returncode != 0
    assert f"{venv} holds Python {version}, not {other}: make clean" in refused.stderr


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
def test_make_demo_passes_the_question_as_typed(tmp_path, question):
    """The arguments `make demo Q=...` runs the demo with, as the venv's
    python (a recorder here) gets them."""
    python = recorder(tmp_path / "python")
    arguments = [] if question is None else [f"Q={question}"]
    run_make("-o", "install", "demo", f"PY={python}", *arguments)
    [run] = recorded(python)
    assert run["arguments"] == ["examples/demo.py", question or "How many customers are there?"]


@same_everywhere
@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("installed, reinstalls", [
    (None, True), ("before the sources", True), ("after the sources", False),
    ("with fewer groups", True),
])
def test_the_package_is_reinstalled_only_when_its_sources_or_groups_changed(
        tmp_path, installed, reinstalls):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    python = recorder(venv / "bin" / "python")
    # The wheel, built after the sources changed last.
    dist = tmp_path / "build" / "dist"
    dist.mkdir(parents=True)
    (dist / "built.stamp").touch()
    if installed is not None:
        groups = "test" if installed == "with fewer groups" else "test+line-checks+docs+lint"
        stamp = venv / f"orvantide-installed-{groups}.stamp"
        stamp.touch()
        if installed == "before the sources":
            os.utime(stamp, (0, 0))
    run_make("-o", "system-packages", "install", f"VENV={venv}", f"BUILD={tmp_path / 'build'}")
    pip = [run["arguments"][1:3] for run in recorded(python) if run["arguments"][:1] == ["-m"]]
    assert ["pip", "wheel"] not in pip
    assert (["pip", "install"] in pip) == reinstalls


@pytest.mark.real_dependencies
def test_the_names_the_readme_says_are_langchain_communitys_are():
    import orvantide
    section = (ROOT / "docs" / "dependencies.md").read_text().partition(
        "## langchain-community's sunset")[2]
    listed = section.partition("own on every line: ")[2].partition(";")[0]
    said = set(re.findall(r"`(\w+)`", listed)) | (set() if LANGCHAIN_1 else {"ChatOpenAI"})
    packages = {name: (getattr(value, "__module__", None) or "").partition(".")[0]
                for name, value in vars(orvantide).items() if not name.startswith("_")}
    assert said == {name for name, package in packages.items() if package == "langchain_community"}
    rest = {"langchain_classic" if LANGCHAIN_1 else "langchain", "langchain_core"}
    rest |= {"langchain_openai"} if LANGCHAIN_1 else set()
    assert {package for name, package in packages.items()
            if package.startswith("langchain") and name not in said} == rest


ANOTHER_THREAD_DURING_A_RUN = """
import json, threading, warnings
import orvantide
from langchain_core._api.deprecation import warn_deprecated

class Agent:
    def run(self, question):
        other = threading.Thread(target=lambda: warn_deprecated(
            since="0.1.0", name="another_threads_call", removal="2.0"))
        other.start()
        other.join()
        return "answer"

runner = orvantide.AgentRunner.__new__(orvantide.AgentRunner)
runner.agent_runner = Agent()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    runner.run("q")
print(json.dumps([str(warning.message) for warning in caught]))
"""


@pytest.mark.real_dependencies
def test_another_threads_warnings_during_a_run_show_on_the_1x_line_alone():
    caught = run_python(ANOTHER_THREAD_DURING_A_RUN, preloaded=True)
    assert ["another_threads_call" in message for message in caught] == (
        [True] if LANGCHAIN_1 else [])


@pytest.mark.same_on_every_interpreter
@pytest.mark.parametrize("target", ["shop", "model"])
def test_a_server_target_prints_the_lines_to_paste_and_nothing_else(tmp_path, target):
    # The server's program stands in as one that prints its two lines.
    python = tmp_path / "python"
    python.write_text(f"#!{sys.executable}\nprint('export A=1')\nprint('export B=2')\n")
    python.chmod(0o755)
    assert run_make("-o", "install", target, f"PY={python}") == "export A=1\nexport B=2\n"


@pytest.mark.same_on_every_interpreter
@pytest.mark.parametrize("version", ["3.9", "3.10", "2.7", "3.16"])
def test_install_refuses_an_unsupported_cpython_before_making_anything(tmp_path, version):
    venv = tmp_path / "venv"
    result = subprocess.run(["make", "--no-print-directory", "install", f"PYTHON_VERSION={version}",
                             f"VENV={venv}"], cwd=ROOT, env=outside_make(), capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 2 and not venv.exists()
    assert result.stderr.startswith(
        f"CPython {version} is not supported: orvantide runs on CPython 3.15 3.14 3.13 3.12 "
        "3.11. Choose one with PYTHON_VERSION=3.X or leave it out for the newest found.\n")


@same_everywhere
def test_the_readme_is_short_and_names_every_page_of_the_documentation():
    readme = (ROOT / "README.md").read_text()
    assert len(readme.splitlines()) <= 300
    linked = re.findall(r"\]\(docs/([\w-]+)\.md\)", readme.partition("## Documentation")[2])
    index = (ROOT / "docs" / "index.md").read_text().partition("```{toctree}")[2]
    listed = re.findall(r"^([\w-]+)$", index.partition("```")[0], re.M)
    assert linked == listed and set(listed) == {page.stem for page in (ROOT / "docs").glob("*.md")
                                                 if page.stem != "index"}
