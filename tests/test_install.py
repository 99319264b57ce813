"""Installing the package beside what a venv already holds: the README's
command for the venv's LangChain line changes none of its packages, and
leaves pip check clean."""
import json
import re
import subprocess
import sys
import tomllib

import pytest
from packaging.requirements import Requirement

from helpers import LANGCHAIN_1, ROOT


@pytest.mark.real_dependencies
@pytest.mark.same_on_every_interpreter
def test_installing_keeps_every_package_the_venv_holds(tmp_path):
    # The 1.x line is the langchain extra, which this venv holds at CI's
    # versions; an older line is kept by installing without it.
    package = f"{ROOT}[langchain]" if LANGCHAIN_1 else str(ROOT)
    report = tmp_path / "report.json"
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--dry-run", "--quiet",
         "--disable-pip-version-check", "--report", str(report), package],
        check=True, capture_output=True, text=True, timeout=600,
    )
    installs = json.loads(report.read_text())["install"]
    assert [item["metadata"]["name"] for item in installs] == ["orvantide"]
    # The venv holds the package as make installed it.
    check = subprocess.run([sys.executable, "-m", "pip", "check", "--disable-pip-version-check"],
                           capture_output=True, text=True, timeout=600)
    assert (check.returncode, check.stdout) == (0, "No broken requirements found.\n")


@pytest.mark.same_on_every_interpreter
def test_only_the_extra_brings_a_langchain_line():
    # So that installing into a venv of any line keeps its line.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    required = [Requirement(text).name for text in project["dependencies"]]
    assert "PyMySQL" in required
    assert [name for name in required if name.startswith("langchain") or name == "openai"] == []


@pytest.mark.same_on_every_interpreter
def test_no_range_of_a_date_versioned_dependency_ends():
    # A version such as 2026.11.0 is a date: an upper bound on it shuts out
    # the releases of the months after, whatever they change.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    requirements = [Requirement(text) for text in project["dependencies"]]
    requirements += [Requirement(text) for extra in project["optional-dependencies"].values()
                     for text in extra]
    dated = [requirement for requirement in requirements
             if any(re.fullmatch(r"20\d\d(\.\d+)*", spec.version) for spec in requirement.specifier)]
    assert dated
    assert [str(r) for r in dated if any(spec.operator in ("<", "<=", "==", "~=")
                                         for spec in r.specifier)] == []
