"""Questions per second against the number of worker processes: the
README's process-pool recipe (each spawned worker builds its connector and
runner once) against the same questions asked of LangChain's own
create_sql_agent directly, side by side, against a throwaway MariaDB and the
loopback model. Appends its table to bench/results.md.

    python bench/scale.py [--quick]

A quick run asks each side once; the full one reports the median of five
rounds.
"""
import argparse
import concurrent.futures
import multiprocessing
import secrets
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))

from loopback_model import LoopbackModel  # noqa: E402
from machine import usable_cpus  # noqa: E402
from throwaway_mariadb import MariaDB  # noqa: E402

QUESTIONS = ["How many customers are there?", "How many orders are there?"]
ANSWERS = {QUESTIONS[0]: "There are 12 customers.", QUESTIONS[1]: "There are 20 orders."}
AGENT = None  # this worker's agent: orvantide's runner, or LangChain's executor


def start_worker(kind, address, password, base_url, key):
    """Builds this worker's database, model and agent, once."""
    global AGENT
    import contextlib
    import io

    import orvantide
    from langchain_core._api.deprecation import LangChainDeprecationWarning

    warnings.filterwarnings("ignore", category=LangChainDeprecationWarning)
    llm = orvantide.ChatOpenAI(model="scripted", openai_api_key=key, openai_api_base=base_url,
                               temperature=0)
    if kind == "orvantide":
        db = orvantide.DatabaseConnector("reader", password, address, "shop").getdbinstance()
        toolkit = orvantide.SQLDatabaseToolkit(db=db, llm=llm)
        with contextlib.redirect_stdout(io.StringIO()):
            AGENT = orvantide.AgentRunner(llm, toolkit, verbose=False)
    else:
        from urllib.parse import quote

        db = orvantide.SQLDatabase.from_uri(
            f"mysql+pymysql://reader:{quote(password, safe='')}@{address}/shop")
        AGENT = orvantide.create_sql_agent(
            llm=llm, toolkit=orvantide.SQLDatabaseToolkit(db=db, llm=llm), verbose=False,
            agent_type=orvantide.AgentType.ZERO_SHOT_REACT_DESCRIPTION)


def ask(question):
    return AGENT.run(question)


def rate(kind, workers, count, server_args):
    """Questions per second of `workers` spawned workers answering `count`
    questions, once each has built its agent; every answer is checked."""
    questions = [QUESTIONS[i % 2] for i in range(count)]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context,
                                                initializer=start_worker,
                                                initargs=(kind, *server_args)) as pool:
        # Each worker builds its agent before the clock starts.
        list(pool.map(ask, QUESTIONS * workers))
        started = time.perf_counter()
        answers = list(pool.map(ask, questions, chunksize=max(1, count // (workers * 8))))
        elapsed = time.perf_counter() - started
    wrong = [a for q, a in zip(questions, answers, strict=False) if not a.endswith(ANSWERS[q])]
    if wrong:
        raise SystemExit(f"{kind} with {workers} workers answered wrong: {wrong[:3]}")
    return count / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a short run, not written out")
    options, _ = parser.parse_known_args()  # the options of bench/run.py are its own
    counts = [1, 2] if options.quick else [1, 2, 4, 8]
    questions = 20 if options.quick else 200
    rounds = 1 if options.quick else 5
    with tempfile.TemporaryDirectory(prefix="orvantide-bench-") as directory:
        with MariaDB(directory) as server:
            server.load_sample()
            password = secrets.token_urlsafe(16)
            # One connection per worker, and room for the largest pool.
            server.create_user("reader", password, "SELECT",
                               limits=f"MAX_USER_CONNECTIONS {2 * max(counts) + 2}")
            key = secrets.token_urlsafe(16)
            with LoopbackModel(key) as model:
                server_args = (f"{server.host}:{server.port}", password, model.base_url, key)
                rows = []
                for workers in counts:
                    # Rounds of both sides in turn, each side first in every
                    # other round; the median rate of each side.
                    rates = {"orvantide": [], "langchain": []}
                    for round_number in range(rounds):
                        order = ("orvantide", "langchain")
                        for kind in order if round_number % 2 == 0 else reversed(order):
                            rates[kind].append(rate(kind, workers, questions, server_args))
                    ours = statistics.median(rates["orvantide"])
                    theirs = statistics.median(rates["langchain"])
                    rows.append(f"| {workers} | {ours:.1f} | {theirs:.1f} | {ours / theirs:.2f} |")
    table = "\n".join([
        "",
        "## Questions per second against worker processes",
        "",
        f"- Method: {questions} questions (two kinds, alternating) per run, spread over spawned "
        "worker processes that each built their agent once, against a throwaway MariaDB and "
        "the loopback model (one server process for all workers); every answer checked; the "
        f"median of {rounds} rounds of both sides, taken in turn, each side first in every "
        "other round",
        f"- CPUs: {usable_cpus()}",
        "",
        "| workers | orvantide q/s | LangChain directly q/s | ÷ LangChain |",
        "|---:|---:|---:|---:|",
        *rows,
        "",
    ])
    print(table)
    if not options.quick:
        results = HERE / "results.md"
        text = results.read_text()
        marker = "\n## Questions per second against worker processes"
        text = text.split(marker)[0].rstrip("\n") + "\n"
        results.write_text(text + table)


if __name__ == "__main__":
    main()
