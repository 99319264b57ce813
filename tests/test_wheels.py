"""Which x86_64 wheels `make wheels` builds on this machine, and which
CPythons `make test-pythons` runs the suite on: one for each of its
CPythons, in the venv that holds that CPython, whichever CPython the main
venv holds (which `make test-pythons` leaves out). The builds themselves
are make's (`make built-wheel`), which a stand-in records here in place of
building."""
import subprocess

import pytest

from children import makefile_value, outside_make
from listed import ROOT

pytestmark = [pytest.mark.same_on_every_interpreter, pytest.mark.same_on_every_line]


def find_python(version):
    return subprocess.run([ROOT / ".ci" / "find-python", version], capture_output=True,
                          text=True).stdout.strip()


@pytest.mark.parametrize("main_version", ["3.11", "3.12", "3.13"])
def test_the_suite_runs_again_on_each_cpython_but_the_main_venvs(main_version):
    if not find_python(main_version):
        pytest.skip(f"no CPython {main_version} on this machine")
    others = makefile_value("OTHER_PYTHONS", f"PYTHON_VERSION={main_version}")
    assert others == [v for v in makefile_value("HOST_PYTHONS") if v != main_version]


@pytest.mark.parametrize("main_version", ["3.11", "3.12", "3.13"])
def test_each_cpython_of_the_machine_gets_its_wheel(tmp_path, main_version):
    python = find_python(main_version)
    if not python:
        pytest.skip(f"no CPython {main_version} on this machine")
    host_pythons = makefile_value("HOST_PYTHONS")
    assert host_pythons == ["3.11", "3.12", "3.13"]
    calls = tmp_path / "calls"
    (tmp_path / "make").write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> {calls}\n')
    (tmp_path / "make").chmod(0o755)
    env = outside_make() | {"PATH": f"{tmp_path}:{outside_make()['PATH']}",
                            "HOST_PYTHONS": " ".join(host_pythons)}
    subprocess.run([ROOT / ".ci" / "host-wheels", python], cwd=ROOT, env=env, check=True)
    expected = [
        f"--no-print-directory built-wheel PYTHON={python}" if version == main_version else
        f"--no-print-directory built-wheel PYTHON_VERSION={version} VENV=.venv-{version} "
        f"BUILD=build/py{version}"
        for version in host_pythons]
    assert calls.read_text().splitlines() == expected
