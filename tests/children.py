"""Programs run in another process: fresh interpreters (or children of the
preloaded one, preloaded.py), and make, outside any make this suite runs
under, with the programs it starts recorded in place of running."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from langchain_line import FAKES, STANDIN, STANDIN_PRELUDE
from listed import ROOT


# Whether the programs run_python runs take the twin as orvantide (set for
# each test by conftest.py).
CHILDREN_TAKE_THE_TWIN = False


def prelude():
    """What a program run by run_python starts with: the snippet can use
    these helpers too, and takes the twin as orvantide where the test runs
    over the twin."""
    code = f"import sys, json\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n"
    if CHILDREN_TAKE_THE_TWIN:
        code += "import twin\ntwin.install()\n"
    return code


def run_python(code, *, python=sys.executable, fault=None, fakes=False, extra_args=(), cwd=None,
               preloaded=False):
    """Runs `code` in a fresh interpreter and returns the last line it
    printed, read as JSON.

    With `fakes`, the stand-in LangChain comes first on sys.path and `fault`
    chooses what it lacks. With `preloaded`, the process is instead a child
    forked from one that has imported LangChain already (preloaded.py), as
    most programs have before they import orvantide.
    """
    if preloaded and not STANDIN:  # the stand-ins cost nothing to import
        import preloaded as forking
        status, stdout, stderr = forking.run(prelude() + textwrap.dedent(code), cwd)
    else:
        env = environment_without("FAKE_LANGCHAIN_FAULT")
        if fault is not None:
            env["FAKE_LANGCHAIN_FAULT"] = fault
        start = prelude()
        if STANDIN:
            start += STANDIN_PRELUDE
        elif fakes:
            start += f"sys.path.insert(0, {str(FAKES)!r})\n"
        # No time limit: a fresh interpreter importing LangChain under the
        # sanitizers, on two cores shared with the rest of CI, took over 120 s.
        result = subprocess.run([python, *extra_args, "-c", start + textwrap.dedent(code)],
                                env=env, cwd=cwd, capture_output=True, text=True)
        status, stdout, stderr = result.returncode, result.stdout, result.stderr
    assert status == 0, stderr
    return json.loads(stdout.strip().splitlines()[-1])


def environment_without(*names):
    """This process's environment, less the variables named."""
    return {key: value for key, value in os.environ.items() if key not in names}


def outside_make(*also_without):
    """This process's environment, less what a make this suite runs under
    would pass on (its flags and variables), a Q of the caller's, and the
    variables named."""
    return environment_without("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "Q", *also_without)


def makefile_value(name, *arguments, env=None):
    """The value the Makefile gives `name`, as make itself expands it with
    the command line's `arguments` (NAME=value), split into words; run in
    `env`, by default this environment outside any make."""
    return subprocess.run(
        ["make", "--no-print-directory", "-s", "-f", "Makefile", "-f", "-", "value", *arguments],
        input=f"value:\n\t@echo $({name})\n", cwd=ROOT,
        env=outside_make() if env is None else env, capture_output=True, text=True,
        check=True).stdout.split()


def recorder(path):
    """An executable at `path` that stands in for a program make runs (the
    venv's python, a sub-make, a chroot): each run adds a line to
    `path`.log, the JSON of its arguments and the ORVANTIDE_RELIABILITY_CALLS
    of its environment, and succeeds. Read the runs with `recorded`."""
    path.write_text(f"#!{sys.executable}\nimport json, os, sys\n"
                    f"with open({str(path)!r} + '.log', 'a') as log:\n"
                    "    log.write(json.dumps({'arguments': sys.argv[1:], 'calls': "
                    "os.environ.get('ORVANTIDE_RELIABILITY_CALLS')}) + '\\n')\n")
    path.chmod(0o755)
    return path


def recorded(path):
    """The runs of the recorder at `path`, in order."""
    log = path.with_name(path.name + ".log")
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def run_make(*arguments, env=None):
    """Runs make with `arguments` in the tree, outside any make this suite
    runs under (env: that environment by default); its output, or an
    AssertionError with it when make fails."""
    result = subprocess.run(["make", "--no-print-directory", *arguments], cwd=ROOT,
                            env=outside_make() if env is None else env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout
