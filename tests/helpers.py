"""Helpers shared by the tests: traceback entries, fresh interpreters, the
README's code blocks, the doubles several modules use and calls from C."""
import ctypes
import json
import os
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path

FAKES = Path(__file__).parent / "fakes"
ROOT = Path(__file__).parents[1]
SOURCE_FILE = "orvantide/base"

# With ORVANTIDE_STANDIN set, the suite runs over the stand-in LangChain, and
# bare sqlalchemy and pymysql modules where the real ones are missing: for the
# interpreters and platforms the real LangChain does not run on.
STANDIN = bool(os.environ.get("ORVANTIDE_STANDIN"))
STANDIN_PRELUDE = f"""
import importlib.util, sys, types
sys.path.insert(0, {str(FAKES)!r})
for _name in ("sqlalchemy", "pymysql"):
    if _name not in sys.modules and importlib.util.find_spec(_name) is None:
        sys.modules[_name] = types.ModuleType(_name)
if not hasattr(sys.modules.get("sqlalchemy"), "create_engine"):
    import sqlalchemy
    sqlalchemy.create_engine = object()
"""


def install_standins():
    """Puts the stand-ins in place in this interpreter."""
    exec(STANDIN_PRELUDE, {})


def module_entries(exc):
    """The traceback entries the module added to `exc`, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_FILE:
            entries.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def innermost_code(exc):
    """The code object of the last traceback entry of `exc`."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code


def run_python(code, *, python=sys.executable, fault=None, fakes=False, extra_args=()):
    """Runs `code` in a fresh interpreter and returns what it printed as JSON.

    With `fakes`, the stand-in LangChain comes first on sys.path and `fault`
    chooses what it lacks.
    """
    env = dict(os.environ)
    env.pop("FAKE_LANGCHAIN_FAULT", None)
    if fault is not None:
        env["FAKE_LANGCHAIN_FAULT"] = fault
    # The snippet can use these helpers too.
    prelude = f"import sys, json\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n"
    if STANDIN:
        prelude += STANDIN_PRELUDE
    elif fakes:
        prelude += f"sys.path.insert(0, {str(FAKES)!r})\n"
    result = subprocess.run(
        [python, *extra_args, "-c", prelude + textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def discarding_stdout():
    """A stdout that keeps nothing. Its write is the C function len, so
    writing to it runs no Python code and allocates nothing."""
    return types.SimpleNamespace(write=len, flush=int)


def readme_blocks():
    """The README's fenced code blocks, by the name their first line gives
    them ("# ask.py: ..." or "-- reader.sql: ...")."""
    blocks = {}
    text = (ROOT / "README.md").read_text()
    for body in re.findall(r"^```\w*\n(.*?)^```$", text, re.M | re.S):
        name = re.match(r"(?:#|--) ([\w.]+):", body)
        blocks[name[1] if name else body.splitlines()[0]] = body
    return blocks


# -- doubles shared by several test modules --------------------------------------

class RaisingEq(str):
    """A keyword name whose comparison fails."""

    def __eq__(self, other):
        raise ValueError("comparison failed")

    __hash__ = str.__hash__


class AlwaysEqual(str):
    """A keyword name that claims to equal every parameter."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


# -- calls from C -----------------------------------------------------------------

# PyObject_Vectorcall itself, for the calls Python syntax cannot make.
raw_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
raw_vectorcall.restype = ctypes.py_object
# The names go as a plain pointer: no names is NULL, which a py_object
# argument would turn into None.
raw_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
ARGUMENTS_OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)


def vectorcall(function, positional, kwnames, kwvalues, flags=0):
    values = (ctypes.py_object * (len(positional) + len(kwvalues)))(*positional, *kwvalues)
    names = None if kwnames is None else id(kwnames)  # kept alive by the caller
    return raw_vectorcall(function, ctypes.addressof(values), len(positional) | flags, names)
