"""orvantide against a pure-Python implementation, its twin (the listing
run as Python, tests/twin.py), and a bare C floor.

Each path is timed for the three side by side, interleaved (module, Python,
floor, module, Python, floor, ...), and the medians of many repeats are
reported as ratios. The doubles are C callables, so the time measured is
the implementations' own. Writes bench/results.md.

    python bench/run.py [--repeats N] [--quick] [--against OTHER_BUILD.so]
"""
import argparse
import collections
import contextlib
import datetime
import importlib.util
import io
import platform
import random
import re
import shutil
import statistics
import string
import subprocess
import sys
import sysconfig
import time
import timeit
import tracemalloc
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The floor is built for the interpreter the benchmark runs on, in a folder
# of that interpreter's own: CMake's cache holds the interpreter it found.
FLOOR_BUILD = HERE.parent / "build" / "bench" / sys.implementation.cache_tag

import orvantide  # noqa: E402

# The pure-Python implementation is the module's twin: its listing run as
# an ordinary Python module.
sys.path.insert(0, str(HERE.parent / "tests"))
import twin  # noqa: E402
from machine import machine  # noqa: E402
from doubles import SecretModel  # noqa: E402

reference = twin.load()


def build_floor():
    """Builds floor.cpp with CMake, with the module's own toolchain and
    options (CMake rebuilds it only when it changed)."""
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or "cmake"
    subprocess.run([cmake, "-S", str(HERE.parent), "-B", str(FLOOR_BUILD),
                    "-DCMAKE_BUILD_TYPE=Release", "-DORVANTIDE_BENCH_FLOOR=ON",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(FLOOR_BUILD), "--target", "orvantide_floor"], check=True,
                   stdout=subprocess.DEVNULL)
    target = FLOOR_BUILD / f"orvantide_floor{sysconfig.get_config_var('EXT_SUFFIX')}"
    spec = importlib.util.spec_from_file_location("orvantide_floor", target)
    floor = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(floor)
    return floor


def floor_classes(floor):
    functions = floor.functions(orvantide.AgentType.ZERO_SHOT_REACT_DESCRIPTION)
    connector = type("DatabaseConnector", (), {
        "__init__": functions["connector_init"], "connect": functions["connect"],
        "getdbinstance": functions["getdbinstance"]})
    runner = type("AgentRunner", (), {"__init__": functions["runner_init"],
                                      "run": functions["run"]})
    return floor, connector, runner


# The doubles, all C: from_uri hands back the URI, create_sql_agent a short
# text (str.format takes any keywords), and the agent's run the question.
# For one row from_uri opens a database that keeps an engine, as
# LangChain's keep SQLAlchemy's: what the module does with it is its own
# work, which the other two do not do.
OPENS = types.SimpleNamespace(from_uri=str)
CREATE_SQL_AGENT = "agent".format
AGENT = types.SimpleNamespace(run=str)


def prepare(namespace, connector, runner):
    """The names every statement uses, for one implementation."""
    namespace.SQLDatabase = OPENS
    namespace.create_sql_agent = CREATE_SQL_AGENT
    ready = runner.__new__(runner)
    ready.agent_runner = AGENT
    return {
        "D": connector, "A": runner, "model": object(), "toolkit": object(), "q": "How many?",
        "c": connector("user", "secret", "host", "shop"),
        "missing": connector("user", "secret", "host", None),
        "r": ready, "namespace": namespace,
    }


# What a row's time is held to: a multiple of the floor's, or of pure Python's.
PATH = ("floor", 1.10)
OWN_WORK = ("floor", 1.30)
BINDING_ERROR = ("python", 0.5)

Case = collections.namedtuple("Case", "label statement target opens", defaults=[PATH, None])
CASES = [
    Case("DatabaseConnector(…) positional", "D('user', 'secret', 'host', 'shop')"),
    Case("DatabaseConnector(…) by keyword",
         "D(db_user='user', db_password='secret', db_host='host', db_name='shop')"),
    Case("connect(), missing credentials", "missing.connect()"),
    Case("getdbinstance(), missing credentials", "missing.getdbinstance()"),
    Case("connect(), success", "c.connect()"),
    Case("getdbinstance(), success", "c.getdbinstance()"),
    Case("connect(), a database that keeps an engine", "c.connect()", OWN_WORK,
         "open_with_engine"),
    Case("AgentRunner(…)", "A(model, toolkit)"),
    Case("run(q)", "r.run(q)"),
    Case("error: too many positional", "try:\n    c.connect(1)\nexcept TypeError:\n    pass",
         BINDING_ERROR),
    Case("error: missing argument", "try:\n    A(model)\nexcept TypeError:\n    pass",
         BINDING_ERROR),
    Case("error: unexpected keyword",
         "try:\n    c.connect(bogus=1)\nexcept TypeError:\n    pass", BINDING_ERROR),
    Case("error: multiple values",
         "try:\n    D('user', db_user='user')\nexcept TypeError:\n    pass", BINDING_ERROR),
    Case("reading __defaults__", "A.__init__.__defaults__"),
]


class Discard:
    write = len  # a C write that keeps nothing

    def flush(self):
        pass


def per_call(statement, names, number, repeats):
    timer = timeit.Timer(statement, globals=names)
    return [timer.timeit(number) / number * 1e9 for _ in range(repeats)]


def measure(implementations, repeats, number, floor):
    """{label: {implementation: median ns per call}}, interleaved."""
    results = {}
    stdout = sys.stdout
    sys.stdout = Discard()
    try:
        for case in CASES:
            opens = (types.SimpleNamespace(from_uri=getattr(floor, case.opens)) if case.opens
                     else OPENS)
            for names in implementations.values():
                names["namespace"].SQLDatabase = opens
            samples = {name: [] for name in implementations}
            for names in implementations.values():
                exec(case.statement, dict(names))  # warm up (and fail early)
            for _ in range(repeats):
                for name, names in implementations.items():
                    samples[name] += per_call(case.statement, names, number, 1)
            results[case.label] = {name: statistics.median(values)
                                   for name, values in samples.items()}
    finally:
        sys.stdout = stdout
        for names in implementations.values():
            names["namespace"].SQLDatabase = OPENS
    return results


def import_work(runs):
    times = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, str(HERE / "import_probe.py")], check=True,
                             capture_output=True, text=True).stdout
        times.append(float(out.split()[-1]))
    return statistics.median(times)


def report(results, import_ms, repeats, number, against=None):
    columns = "| path | orvantide ns | pure Python ns | C floor ns |"
    if against:
        columns += " other build ns | ÷ other build |"
    lines = [
        "# orvantide benchmark",
        "",
        f"- Machine: {machine()}",
        f"- Python: {platform.python_implementation()} {platform.python_version()}"
        f" ({sys.executable})",
        f"- Date: {datetime.date.today().isoformat()}",
        f"- Method: the implementations interleaved, {repeats} repeats of {number} calls;"
        " medians of the time per call (ns)",
        "- Targets: every path ≤ 1.10× the floor, and ≤ 1.30× where the double keeps an engine"
        " (the module's own work); binding errors ≤ 0.5× pure Python;"
        " the module's own import work < 2 ms",
        *([f"- Other build: {against}"] if against else []),
        "",
        columns + " ÷ floor | ÷ Python | target |",
        "|---|---:|---:|---:|" + ("---:|---:|" if against else "") + "---:|---:|---|",
    ]
    for case in CASES:
        row = results[case.label]
        to_floor = row["orvantide"] / row["floor"]
        to_python = row["orvantide"] / row["python"]
        base, factor = case.target
        met = row["orvantide"] / row[base] <= factor
        target = f"≤ {factor:.2f}× {'floor' if base == 'floor' else 'Python'}".replace(
            "0.50×", "0.5×") + (": met" if met else ": missed")
        floor_to_python = row["floor"] / row["python"]
        if base == "python" and floor_to_python > factor:
            # Out of reach of any C code: the floor itself takes longer.
            target += f" (the floor: {floor_to_python:.2f}× Python)"
        other = (f" {row['other']:.0f} | {row['orvantide'] / row['other']:.2f} |"
                 if against else "")
        lines.append(f"| {case.label} | {row['orvantide']:.0f} | {row['python']:.0f} | "
                     f"{row['floor']:.0f} |{other} {to_floor:.2f} | {to_python:.2f} | {target} |")
    lines += ["", f"Import work of the module itself (dependencies already imported): "
              f"{import_ms:.2f} ms (target < 2 ms: {'met' if import_ms < 2 else 'missed'})", ""]
    return "\n".join(lines)


# Masking at scale, side by side with the simplest Python that masks the
# same secrets: each row checks that what it masks is masked.
KEY_ALPHABET = string.ascii_letters + string.digits
SHOWN_SECRETS = (10_000, 100_000)
SHOWN_SECRETS_TARGET = 1.0  # seconds for the largest
MEMORY_PER_CHARACTER_TARGET = 16  # bytes of extra memory per secret character


def random_keys(count, length, seed=43):
    rng = random.Random(seed)
    return ["".join(rng.choices(KEY_ALPHABET, k=length)) for _ in range(count)]


def python_masking(line, keys):
    """The simplest Python that masks the same keys: each run of key
    characters as long as a key, looked up in a set."""
    wanted = set(keys)
    lengths = "|".join(str(n) for n in sorted({len(key) for key in keys}, reverse=True))
    pattern = re.compile(r"[A-Za-z0-9]{%s}" % lengths.replace("|", "}|[A-Za-z0-9]{"))
    return pattern.sub(lambda found: "***" if found[0] in wanted else found[0], line)


def masked_line(line, models, toolkit="toolkit"):
    """What AgentRunner prints for an agent whose text is `line`, and the
    seconds it took."""
    printed = io.StringIO()
    orvantide.create_sql_agent = lambda *args, **kwargs: line
    try:
        with contextlib.redirect_stdout(printed):
            started = time.perf_counter()
            orvantide.AgentRunner(models, toolkit)
            seconds = time.perf_counter() - started
    finally:
        orvantide.create_sql_agent = CREATE_SQL_AGENT
    return printed.getvalue(), seconds


def masking_case(label, line, keys, models, repeats, target):
    """One row: the module's time and the Python's, checked and side by side."""
    module_times, python_times = [], []
    for _ in range(repeats):
        out, seconds = masked_line(line, models)
        assert not any(key in out for key in keys), f"{label}: a key was shown"
        module_times.append(seconds)
        started = time.perf_counter()
        assert not any(key in python_masking(line, keys) for key in keys[:100])
        python_times.append(time.perf_counter() - started)
    module, python = statistics.median(module_times), statistics.median(python_times)
    met = module <= target
    return (f"| {label} | {module:.3f} | {python:.3f} | {module / python:.2f} | "
            f"≤ {target:g} s: {'met' if met else 'missed'} |")


def extra_memory_per_character(keys, models, line):
    """The peak memory one AgentRunner(...) takes beyond the line itself, per
    character of the secrets it masks."""
    orvantide.create_sql_agent = lambda *args, **kwargs: line
    try:
        with contextlib.redirect_stdout(Discard()):
            tracemalloc.start()
            orvantide.AgentRunner(models, "toolkit")
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
    finally:
        orvantide.create_sql_agent = CREATE_SQL_AGENT
    return peak / sum(len(key) for key in keys)


def masking_report(repeats):
    lines = ["", f"Masking at scale (`AgentRunner(…)`, median of {repeats}; every key checked "
             "hidden; the Python is one regular-expression pass with a set of the keys):", "",
             "| case | orvantide s | Python s | ÷ Python | target |", "|---|---:|---:|---:|---|"]
    for count in SHOWN_SECRETS:
        keys = random_keys(count, 51)
        models = [SecretModel(openai_api_key=key) for key in keys]
        lines.append(masking_case(f"{count} random 51-character keys, all shown",
                                  " ".join(keys), keys, models, repeats,
                                  SHOWN_SECRETS_TARGET if count == SHOWN_SECRETS[-1] else 0.1))
    one = random_keys(1, 10**7)
    lines.append(masking_case("one secret of 10^7 characters", f"key={one[0]} end", one,
                              [SecretModel(openai_api_key=one[0])], repeats, 1.0))
    keys = random_keys(10_000, 40)
    filler = "x " * ((10**7 - 41 * len(keys)) // 2)
    line = " ".join(keys[:5000]) + " " + filler + " ".join(keys[5000:])
    lines.append(masking_case("10^4 secrets on a 10^7-character line", line, keys,
                              [SecretModel(openai_api_key=key) for key in keys], repeats, 0.1))
    keys = random_keys(SHOWN_SECRETS[-1], 51)
    per_character = extra_memory_per_character(
        keys, [SecretModel(openai_api_key=key) for key in keys], " ".join(keys))
    met = per_character <= MEMORY_PER_CHARACTER_TARGET
    lines += ["", f"Extra memory at {SHOWN_SECRETS[-1]} keys: {per_character:.1f} bytes per secret "
              f"character (target ≤ {MEMORY_PER_CHARACTER_TARGET}: {'met' if met else 'missed'})",
              ""]
    return "\n".join(lines)


# The engine table at scale: connect() on one connector, after 10^5 others
# that connected once each and were dropped, beside the same call before
# them. Their slots are reused, so the two stay equal.
GONE_CONNECTORS = 100_000
ENGINE_TABLE_TARGET = 1.10


def engine_table_report(floor, repeats):
    # The floor's C double of a database that keeps an engine, as the row of
    # the table above uses it.
    orvantide.SQLDatabase = types.SimpleNamespace(from_uri=floor.open_with_engine)
    try:
        connector = orvantide.DatabaseConnector("user", "secret", "host", "shop")

        def per_call():
            return min(timeit.repeat(connector.connect, number=2000, repeat=repeats)) / 2000 * 1e9

        before = per_call()
        for _ in range(GONE_CONNECTORS):
            orvantide.DatabaseConnector("user", "secret", "host", "shop").connect()
        after = per_call()
    finally:
        orvantide.SQLDatabase = OPENS
    ratio = after / before
    return "\n".join([
        "", f"The engine table after {GONE_CONNECTORS} short-lived connectors (best of {repeats}):",
        "", "| connect(), a database that keeps an engine | ns |", "|---|---:|",
        f"| before them | {before:.0f} |", f"| after them | {after:.0f} |", "",
        f"After ÷ before: {ratio:.2f} (target ≤ {ENGINE_TABLE_TARGET:.2f}: "
        f"{'met' if ratio <= ENGINE_TABLE_TARGET else 'missed'})", ""])


def load_other_build(path):
    """Another build of the module (an earlier commit's, say), loaded beside
    the installed one to be measured side by side with it."""
    spec = importlib.util.spec_from_file_location("orvantide", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module is not orvantide, "the same build twice"
    return module


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=31)
    parser.add_argument("--number", type=int, default=20000)
    parser.add_argument("--quick", action="store_true", help="a short run, not written out")
    parser.add_argument("--against", metavar="SO",
                        help="another build of the module to measure beside (not written out)")
    arguments = parser.parse_args()
    repeats, number = (3, 2000) if arguments.quick else (arguments.repeats, arguments.number)

    floor, floor_connector, floor_runner = floor_classes(build_floor())
    implementations = {
        "orvantide": prepare(orvantide, orvantide.DatabaseConnector, orvantide.AgentRunner),
        "python": prepare(reference, reference.DatabaseConnector, reference.AgentRunner),
        "floor": prepare(floor, floor_connector, floor_runner),
    }
    if arguments.against:
        other = load_other_build(arguments.against)
        implementations["other"] = prepare(other, other.DatabaseConnector, other.AgentRunner)
    results = measure(implementations, repeats, number, floor)
    table = report(results, import_work(3 if arguments.quick else 15), repeats, number,
                   arguments.against)
    table += masking_report(1 if arguments.quick else 5)
    table += engine_table_report(floor, 3 if arguments.quick else 9)
    print(table)
    if not (arguments.quick or arguments.against):
        (HERE / "results.md").write_text(table)


if __name__ == "__main__":
    main()
