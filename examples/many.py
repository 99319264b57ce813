# many.py: many questions at once, on a Dask cluster (here a local one).
# Run it from the repository: .venv/bin/python examples/many.py
import os
from typing import Any

from dask.distributed import Client, LocalCluster, Worker, get_worker

WORKERS = 4  # at most the database user's MAX_USER_CONNECTIONS (see below)
RUNNER = "orvantide_runner"  # the attribute of each worker that holds its runner


def start_worker(dask_worker: Worker) -> None:
    """Builds this worker's runner, which its questions then reuse (client.run
    passes the worker itself as `dask_worker`)."""
    import orvantide

    connector = orvantide.DatabaseConnector(
        "reader",
        os.environ["SHOP_DB_PASSWORD"],
        os.environ.get("SHOP_DB_HOST", "localhost:3306"),
        "shop",
    )
    db = connector.getdbinstance()  # never raises: the record says why it failed
    if not isinstance(db, orvantide.SQLDatabase):
        raise RuntimeError(f"cannot open the database: {connector.connection_status['message']}")
    llm = orvantide.ChatOpenAI(model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"), temperature=0)
    toolkit = orvantide.SQLDatabaseToolkit(db=db, llm=llm)
    setattr(dask_worker, RUNNER, orvantide.AgentRunner(llm, toolkit, verbose=False))


def ask(question: str) -> Any:
    return getattr(get_worker(), RUNNER).run(question)


if __name__ == "__main__":
    questions = ["How many customers are there?", "How many orders are there?"] * 100
    with (
        LocalCluster(n_workers=WORKERS, threads_per_worker=1) as cluster,
        Client(cluster) as client,
    ):
        client.wait_for_workers(WORKERS)
        client.run(start_worker)  # on every worker, before any question; raises what one raised
        answers = [future.result() for future in client.map(ask, questions, pure=False)]
    for question, answer in zip(questions, answers, strict=False):
        print(question, answer)
