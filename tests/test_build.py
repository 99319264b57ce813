"""The built module as a file: what it links against and what it exports."""
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

import orvantide

# The file is built the same whatever LangChain line the venv holds.
pytestmark = pytest.mark.same_on_every_line


def read_elf(path):
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        machine = (elf.elfclass, elf["e_machine"])
        needed = [
            tag.needed
            for section in elf.iter_sections()
            if isinstance(section, DynamicSection)
            for tag in section.iter_tags()
            if tag.entry.d_tag == "DT_NEEDED"
        ]
        dynsym = elf.get_section_by_name(".dynsym")
        exported = {
            symbol.name
            for symbol in dynsym.iter_symbols()
            if symbol["st_shndx"] != "SHN_UNDEF"
            and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")
            and symbol.name
        }
    return needed, exported, machine


# `make test-sanitized` runs the suite against a build that also needs the
# sanitizer runtimes.
SANITIZED = bool(os.environ.get("ORVANTIDE_SANITIZED"))
SANITIZER_RUNTIMES = ("libasan.so", "libubsan.so")


def test_installed_module_needs_only_the_c_library():
    needed, _, _ = read_elf(Path(orvantide.__file__))
    runtimes = [name for name in needed if name.startswith(SANITIZER_RUNTIMES)]
    assert len(runtimes) == (2 if SANITIZED else 0), needed
    others = [name for name in needed if name not in runtimes]
    # With the runtimes in front, the linker may find nothing left to take
    # from the C library itself.
    assert len(others) <= 1 if SANITIZED else len(others) == 1, needed
    assert all(name.startswith(("libc.so", "libc.musl")) for name in others), needed


def test_pyinit_is_the_only_exported_symbol():
    _, exported, _ = read_elf(Path(orvantide.__file__))
    assert exported == {"PyInit_orvantide"}


# The musl run (.ci/test-musl) must test the module built for musl.
MUSL = bool(os.environ.get("ORVANTIDE_MUSL"))


def test_module_is_built_for_the_running_platform():
    needed, _, machine = read_elf(Path(orvantide.__file__))
    assert Path(orvantide.__file__).name.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    if MUSL:
        assert "linux-musl" in sysconfig.get_config_var("EXT_SUFFIX")
        assert machine == (32, "EM_386")
        assert needed == ["libc.musl-x86.so.1"]


@pytest.mark.skipif(SANITIZED, reason="the floor is built as the benchmark builds it")
def test_the_benchmarks_floor_builds_on_this_cpython(tmp_path):
    # As bench/run.py builds it: CMake, with the module's own options.
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("needs cmake")
    root = Path(__file__).parents[1]
    subprocess.run([cmake, "-S", str(root), "-B", str(tmp_path), "-DCMAKE_BUILD_TYPE=Release",
                    "-DORVANTIDE_BENCH_FLOOR=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(tmp_path), "--target", "orvantide_floor"], check=True,
                   capture_output=True)
    built = tmp_path / f"orvantide_floor{sysconfig.get_config_var('EXT_SUFFIX')}"
    spec = importlib.util.spec_from_file_location("orvantide_floor", built)
    floor = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(floor)
    assert callable(floor.functions)


def test_the_benchmarks_name_the_cpus_the_run_could_use():
    # Run on one CPU, as taskset would narrow it: the report says one.
    root = Path(__file__).parents[1]
    program = ("import os, sys; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
               f"sys.path.insert(0, {str(root / 'bench')!r}); "
               "import machine; print(os.cpu_count()); print(machine.machine())")
    count, shown = subprocess.run([sys.executable, "-c", program], check=True,
                                  capture_output=True, text=True).stdout.splitlines()
    # The machine's count as the child reads it: musl's counts the CPUs it
    # may use.
    assert f"1 of the machine's {count} CPUs usable" in shown
