"""Installing the package beside what a venv already holds: the README's
command for the venv's LangChain line changes none of its packages, and
leaves pip check clean."""
import importlib.metadata
import json
import re
import subprocess
import sys
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name
from packaging.version import Version

from langchain_line import LANGCHAIN_1
from listed import ROOT
from readme import documentation


def groups():
    """The project's dependency groups: its own tools."""
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["dependency-groups"]


@pytest.mark.same_on_every_interpreter
def test_the_package_offers_its_users_the_langchain_extra_alone():
    # The test tools are the project's dependency groups, not options of the
    # package: the installed METADATA names no extra but langchain.
    metadata = importlib.metadata.metadata("orvantide")
    assert metadata.get_all("Provides-Extra") == ["langchain"]
    required = {
        canonicalize_name(Requirement(text).name) for text in metadata.get_all("Requires-Dist")
    }
    tools = {canonicalize_name(Requirement(text).name) for group in groups().values()
             for text in group}
    assert tools and not required & tools
    assert set(groups()) == {"test", "line-checks", "docs", "lint"}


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
    requirements += [Requirement(text) for group in groups().values() for text in group]
    dated = [
        requirement
        for requirement in requirements
        if any(re.fullmatch(r"20\d\d(\.\d+)*", spec.version) for spec in requirement.specifier)
    ]
    assert dated
    assert [str(r) for r in dated if any(spec.operator in ("<", "<=", "==", "~=")
                                         for spec in r.specifier)] == []


def upper_bound(requirement):
    """The version `requirement` stays below (its < or <= bound; an exact or
    compatible-release pin also ends its range), or None."""
    ends = [spec for spec in requirement.specifier if spec.operator in ("<", "<=", "==", "~=")]
    assert all(spec.operator in ("<", "<=") for spec in ends), requirement
    return min((Version(spec.version) for spec in ends), default=None)


def applies(requirement):
    return requirement.marker is None or requirement.marker.evaluate({"extra": ""})


def caps_by_itself(requirement, theirs):
    """Whether `requirement` ends its range before every package needing the
    same dependency does (`theirs`, their requirements of it): an upper bound
    below the tightest of theirs, or one where none of them declares any."""
    bound = upper_bound(requirement)
    caps = [cap for cap in map(upper_bound, theirs) if cap is not None]
    return bound is not None and (not caps or bound < min(caps))


@pytest.mark.real_dependencies
@pytest.mark.same_on_every_interpreter
@pytest.mark.skipif(not LANGCHAIN_1, reason="the extras are the 1.x line, which this venv lacks")
def test_no_range_ends_before_what_the_packages_that_need_it_allow():
    # A bound of the package's own, which no package needing the dependency
    # declares, would only downgrade what a setup holds. The venv's other
    # distributions are the extras at CI's versions and what they brought.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    ours = [Requirement(text) for text in project["dependencies"]]
    ours += [Requirement(text) for extra in project["optional-dependencies"].values()
             for text in extra]
    ours += [Requirement(text) for group in groups().values() for text in group]
    theirs = {}
    for distribution in importlib.metadata.distributions():
        if canonicalize_name(distribution.metadata["Name"]) != "orvantide":
            for requirement in filter(applies, map(Requirement, distribution.requires or [])):
                theirs.setdefault(canonicalize_name(requirement.name), []).append(requirement)
    assert [
        str(requirement)
        for requirement in filter(applies, ours)
        if caps_by_itself(requirement, theirs.get(canonicalize_name(requirement.name), []))
    ] == []
    assert any(upper_bound(requirement) for requirement in ours), "no bound left to check"


@pytest.mark.parametrize("ours, theirs, capped", [
    ("openai<4", ["openai>=2"], True), ("openai", ["openai>=2"], False),
    ("SQLAlchemy<3", ["sqlalchemy<3.0.0", "sqlalchemy>=1.4"], False),
    ("SQLAlchemy<4", ["sqlalchemy<3"], False), ("SQLAlchemy<2", ["sqlalchemy<3.0.0"], True),
    ("PyMySQL<2", [], True),
], ids=["caps-what-none-caps", "no-cap", "same-cap", "looser-than-theirs", "tighter-than-theirs",
        "none-needs-it"])
def test_what_caps_by_itself(ours, theirs, capped):
    assert caps_by_itself(Requirement(ours), [Requirement(text) for text in theirs]) == capped


@pytest.mark.real_dependencies
@pytest.mark.same_on_every_interpreter
def test_the_wheel_says_its_license_as_an_expression_and_carries_the_file():
    distribution = importlib.metadata.distribution("orvantide")
    metadata = distribution.metadata
    assert Version(metadata["Metadata-Version"]) >= Version("2.4")
    license = (metadata["License-Expression"], metadata.get_all("License-File"))
    assert license == ("MIT", ["LICENSE"])
    assert metadata.get("License") is None
    assert not [value for value in metadata.get_all("Classifier") if value.startswith("License ::")]
    assert distribution.read_text("licenses/LICENSE") == (ROOT / "LICENSE").read_text()


@pytest.mark.same_on_every_interpreter
def test_the_cpython_has_no_upper_bound():
    # pip would otherwise pick an old release, or none, on the next CPython.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert [spec.operator for spec in SpecifierSet(project["requires-python"])] == [">="]


def floors():
    """Each direct dependency's floor, as requirements/lowest-direct.txt pins
    it for the lowest-direct leg."""
    pins = {}
    for line in (ROOT / "requirements" / "lowest-direct.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            name, _, version = line.partition("==")
            pins[canonicalize_name(name)] = version
    return pins


@pytest.mark.same_on_every_interpreter
def test_each_floor_is_the_one_the_lowest_direct_leg_installs():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    ours = [Requirement(text) for text in project["dependencies"]]
    ours += [Requirement(text) for text in project["optional-dependencies"]["langchain"]]
    declared = {}
    for requirement in ours:
        [floor] = [spec.version for spec in requirement.specifier if spec.operator == ">="]
        declared[canonicalize_name(requirement.name)] = floor
    assert declared == floors()


@pytest.mark.same_on_every_interpreter
@pytest.mark.parametrize("name, version", [("SQLAlchemy", "2.0.30"), ("PyMySQL", "1.1.0")])
def test_an_older_stack_the_readme_names_is_kept(name, version):
    # The README's example of a venv whose packages installing changes none.
    readme = documentation().replace("\n", " ")
    assert f"{name} {version}" in readme
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    [requirement] = [Requirement(text) for text in project["dependencies"]
                     if Requirement(text).name == name]
    assert requirement.specifier.contains(version)


@pytest.mark.same_on_every_interpreter
def test_the_readmes_table_of_ranges_is_pyprojects():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    ranges = {Requirement(text).name: str(Requirement(text).specifier)
              for text in project["dependencies"] + project["optional-dependencies"]["langchain"]}
    table = documentation().partition("| package | range | why |")[2].partition(
        "\n\n")[0]
    shown = dict(re.findall(r"^\| ([\w-]+)(?: \(extra `langchain`\))? \| ([^|]+) \|", table, re.M))
    assert {name: SpecifierSet(text.strip()) for name, text in shown.items()} == \
        {name: SpecifierSet(text) for name, text in ranges.items()}
