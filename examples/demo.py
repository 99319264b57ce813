"""Asks one question about a small shop database and prints the answer.

Starts a throwaway MariaDB with the sample database and a read-only user,
then goes the whole road through orvantide: DatabaseConnector, the
SQLDatabase it hands out, LangChain's SQLDatabaseToolkit and AgentRunner.

The model is a real one when OPENAI_API_KEY is set (OPENAI_BASE_URL points
at any OpenAI-compatible server, OPENAI_MODEL names the model); otherwise a
scripted stand-in served on a loopback port answers.

    python examples/demo.py "How many orders are there?"
"""
import contextlib
import os
import secrets
import sys
import tempfile
import time
import warnings

DEFAULT_QUESTION = "How many customers are there?"
DEFAULT_MODEL = "gpt-4o-mini"


def say(text):
    print(f"==> {text}", flush=True)


def quietly_import_orvantide():
    # The old LangChain paths orvantide imports each warn that they are
    # deprecated; that is expected with the pinned release line.
    import langchain  # noqa: F401  (puts its own warning filters in place first)
    from langchain_core._api.deprecation import LangChainDeprecationWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", LangChainDeprecationWarning)
        import orvantide
    warnings.filterwarnings("ignore", category=LangChainDeprecationWarning)
    return orvantide


def make_model(orvantide, stack):
    """The real model if the environment names one, else the stand-in."""
    api_key = os.environ.get("OPENAI_API_KEY")
    if api_key:
        base_url = os.environ.get("OPENAI_BASE_URL") or None
        name = os.environ.get("OPENAI_MODEL", DEFAULT_MODEL)
        say(f"Using the model {name} at {base_url or 'the OpenAI API'}")
        return orvantide.ChatOpenAI(model=name, openai_api_key=api_key, openai_api_base=base_url,
                                    temperature=0)
    from loopback_model import LoopbackModel

    key = secrets.token_urlsafe(16)
    server = stack.enter_context(LoopbackModel(key))
    say("No OPENAI_API_KEY set: using a scripted STAND-IN model on "
        f"{server.base_url}. It is not a language model: it understands only simple "
        "counting and listing questions about the tables it finds "
        "(\"How many orders are there?\", \"List the products.\", \"Which tables are there?\").")
    return orvantide.ChatOpenAI(model="scripted-stand-in", openai_api_key=key,
                                openai_api_base=server.base_url, temperature=0)


def main(question):
    from throwaway_mariadb import MariaDB

    with contextlib.ExitStack() as stack:
        directory = stack.enter_context(tempfile.TemporaryDirectory(prefix="orvantide-demo-"))
        # Whatever happens, the servers go when the demo ends.
        stack.callback(say, "Stopped the servers")
        say(f"Starting a throwaway MariaDB server in {directory}")
        started = time.monotonic()
        server = stack.enter_context(MariaDB(directory))
        say(f"MariaDB is up on {server.host}:{server.port} "
            f"({time.monotonic() - started:.1f} s); loading the sample shop database")
        server.load_sample()
        # A fresh password each run; the agent only ever needs to read.
        password = secrets.token_urlsafe(16)
        server.create_user("reader", password, "SELECT")
        say("Created the read-only user 'reader' (SELECT on shop.* only)")

        say("Importing orvantide")
        orvantide = quietly_import_orvantide()
        llm = make_model(orvantide, stack)

        connector = orvantide.DatabaseConnector("reader", password,
                                                f"{server.host}:{server.port}", "shop")
        status = connector.connect()
        say(f"connect(): {status}")
        if not status["connected"]:
            return 1
        database = connector.getdbinstance()
        toolkit = orvantide.SQLDatabaseToolkit(db=database, llm=llm)

        say("Building the SQL agent")
        runner = orvantide.AgentRunner(llm, toolkit)
        if runner.agent_runner is None:
            return 1

        say(f"Asking: {question}")
        answer = runner.run(question)
        print()
        print(f"Question: {question}")
        print(f"Answer:   {answer}")
        return 0


if __name__ == "__main__":
    sys.exit(main(" ".join(sys.argv[1:]).strip() or DEFAULT_QUESTION))
