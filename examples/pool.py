# pool.py: many questions at once, in a pool of worker processes.
# Run it from the repository: .venv/bin/python examples/pool.py
import concurrent.futures
import multiprocessing
import multiprocessing.queues
import multiprocessing.synchronize
import os
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import orvantide

WORKERS = 4  # at most the database user's MAX_USER_CONNECTIONS (see below)
RUNNER: "orvantide.AgentRunner | None" = None  # this worker's runner, built by start_worker


def start_worker(refusals: "multiprocessing.queues.SimpleQueue[str]",
                 all_started: multiprocessing.synchronize.Barrier) -> None:
    global RUNNER
    import orvantide

    connector = orvantide.DatabaseConnector(
        "reader",
        os.environ["SHOP_DB_PASSWORD"],
        os.environ.get("SHOP_DB_HOST", "localhost:3306"),
        "shop",
    )
    db = connector.getdbinstance()  # never raises: the record says why it failed
    if not isinstance(db, orvantide.SQLDatabase):
        refusals.put(f"cannot open the database: {connector.connection_status['message']}")
        all_started.abort()  # the other workers stop waiting
        raise SystemExit(1)
    # No question before every worker holds its connection: a worker refused
    # then ends the run, instead of leaving its share to the others.
    all_started.wait()
    llm = orvantide.ChatOpenAI(model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"), temperature=0)
    RUNNER = orvantide.AgentRunner(llm, orvantide.SQLDatabaseToolkit(db=db, llm=llm), verbose=False)


def ask(question: str) -> Any:
    assert RUNNER is not None, "start_worker builds it before any question"
    return RUNNER.run(question)


if __name__ == "__main__":
    questions = ["How many customers are there?", "How many orders are there?"] * 100
    context = multiprocessing.get_context("spawn")
    refusals: "multiprocessing.queues.SimpleQueue[str]" = context.SimpleQueue()
    all_started = context.Barrier(WORKERS)
    try:
        with concurrent.futures.ProcessPoolExecutor(
            WORKERS, mp_context=context, initializer=start_worker, initargs=(refusals, all_started)
        ) as pool:
            answers = list(pool.map(ask, questions, chunksize=10))
    except concurrent.futures.process.BrokenProcessPool:
        if refusals.empty():
            raise
        raise SystemExit(refusals.get()) from None
    for question, answer in zip(questions, answers, strict=False):
        print(question, answer)
