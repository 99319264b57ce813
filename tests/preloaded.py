"""Programs run in a new process that has already imported LangChain,
SQLAlchemy and PyMySQL, as most programs that use orvantide have before they
import it, but not orvantide.

Each program is a child forked from one interpreter per test process that
imported those once. A fresh interpreter pays for that import every time:
several CPU seconds, and far more under the sanitizers. The tests of what
happens while the module imports LangChain (its warnings, its failed
imports) start fresh interpreters instead. Both are run by
`children.run_python`, this way with `preloaded=True`.
"""
import atexit
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import children

TESTS = Path(__file__).parent

# The forking interpreter. It reads one request per line on stdin, forks a
# child for it and writes the child's exit status as a line on stdout. The
# child takes the program's own stdout and stderr, runs it as `python -c`
# would run it, in a __main__ of its own, and exits as that would: from the
# top level, where an uncaught exception is printed and SystemExit ends it.
PARENT = f"""
import builtins, json, os, sys, threading, types, warnings
sys.path.insert(0, {str(TESTS)!r})
import langchain_line, listed
# What the listing's import statements import, on the installed line. Its
# warnings are shown nowhere, but the filters LangChain adds as it imports
# stay, as in a program that imported it.
showwarning = warnings.showwarning
warnings.showwarning = lambda *args, **kwargs: None
try:
    for path in listed.FACTS.imported:
        langchain_line.langchain_module(path)
finally:
    warnings.showwarning = showwarning
assert "orvantide" not in sys.modules
# A thread would not survive the fork, and whatever it held would stay held.
threads = os.listdir("/proc/self/task")
assert threading.active_count() == 1 and len(threads) == 1, threads
for line in sys.stdin:
    request = json.loads(line)
    sys.stdout.flush()
    sys.stderr.flush()
    child = os.fork()
    if child == 0:
        break
    _, status = os.waitpid(child, 0)
    print(json.dumps(os.waitstatus_to_exitcode(status)), flush=True)
else:
    sys.exit(0)
for fd, path, flags in ((0, os.devnull, os.O_RDONLY), (1, request["stdout"], os.O_WRONLY),
                        (2, request["stderr"], os.O_WRONLY)):
    opened = os.open(path, flags)
    os.dup2(opened, fd)
    os.close(opened)
if request["cwd"] is not None:
    os.chdir(request["cwd"])
sys.argv = ["-c"]
main = types.ModuleType("__main__")
main.__builtins__ = builtins
sys.modules["__main__"] = main
exec(compile(request["code"], "<string>", "exec"), vars(main))
"""


class _Forker:
    def __init__(self):
        self.errors = tempfile.TemporaryFile("w+")
        # NumPy, which the older LangChain lines import, would otherwise start
        # OpenBLAS's threads, one per core.
        env = children.environment_without("FAKE_LANGCHAIN_FAULT") | {"OPENBLAS_NUM_THREADS": "1"}
        self.process = subprocess.Popen([sys.executable, "-c", PARENT],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True, env=env)
        self.owner = os.getpid()
        atexit.register(self.close)

    def close(self):
        if os.getpid() != self.owner:  # a test's forked child
            return
        # The end of its input ends the forking interpreter.
        self.process.stdin.close()
        self.process.wait()
        self.process.stdout.close()
        self.errors.close()

    def run(self, code, cwd):
        with tempfile.TemporaryDirectory() as folder:
            streams = {name: Path(folder, name) for name in ("stdout", "stderr")}
            for path in streams.values():
                path.touch()
            request = {"code": code, "cwd": None if cwd is None else str(cwd),
                       **{name: str(path) for name, path in streams.items()}}
            try:
                self.process.stdin.write(json.dumps(request) + "\n")
                self.process.stdin.flush()
                reply = self.process.stdout.readline()
            except BrokenPipeError:
                reply = ""
            if not reply:
                self.errors.seek(0)
                raise AssertionError(f"the forking interpreter ended: {self.errors.read()}")
            return json.loads(reply), *(path.read_text() for path in streams.values())


_forker = None


def run(program, cwd=None):
    """Runs `program` in a child forked from the interpreter that imported
    LangChain: (its exit status, its stdout, its stderr)."""
    global _forker
    if _forker is None:
        _forker = _Forker()
    return _forker.run(program, cwd)
