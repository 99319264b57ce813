"""Asks one question about a small shop database and prints the answer.

Starts a throwaway MariaDB with the sample database and a read-only user,
then goes the whole road through orvantide: DatabaseConnector, the
SQLDatabase it hands out, LangChain's SQLDatabaseToolkit and AgentRunner.

The model is a real one when OPENAI_API_KEY is set (OPENAI_BASE_URL points
at any OpenAI-compatible server, OPENAI_MODEL names the model); otherwise a
scripted stand-in served on a loopback port answers. A model server that
cannot be reached or refuses the key ends the demo with one line saying so
and exit status 1.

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
# The reader may only read, no statement of its runs longer than 10 s, and it
# holds at most 5 connections, whatever SQL the model writes.


def say(text):
    print(f"==> {text}", flush=True)


def quietly_import_orvantide():
    # The import and runner.run are quiet; on the 0.3 and 0.1 lines the
    # ChatOpenAI the demo makes is langchain-community's, which warns that
    # it is deprecated. The filter that silences it comes after the import,
    # which put LangChain's own filter for these warnings in place.
    import orvantide
    from langchain_core._api.deprecation import LangChainDeprecationWarning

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
        f"{server.base_url}. It is not a language model: it only counts or lists whole "
        "tables (\"How many orders are there?\", \"List the products.\", \"Which tables "
        "are there?\") and refuses every other question.")
    return orvantide.ChatOpenAI(model="scripted-stand-in", openai_api_key=key,
                                openai_api_base=server.base_url, temperature=0)


def model_failure(error, llm):
    """One line saying what failed and what to set, for a model server that
    cannot be reached or refuses the request; None for any other error."""
    import openai

    where = llm.openai_api_base or "the OpenAI API"
    if isinstance(error, openai.APIConnectionError):
        # The client's own text is a bare "Connection error."; the reason is
        # in the error it wraps (langchain-openai wraps the client's error
        # once more).
        cause = error
        while isinstance(cause, openai.APIConnectionError) and cause.__cause__ is not None:
            cause = cause.__cause__
        reason = str(cause).rstrip(".")
        return (f"the model server at {where} could not be reached ({reason}). Set "
                "OPENAI_BASE_URL to a server that answers, or unset OPENAI_API_KEY to use the "
                "scripted stand-in.")
    if not isinstance(error, openai.APIStatusError):
        return None
    body = error.body if isinstance(error.body, dict) else {}
    reason = f"{error.status_code}: {body.get('message') or error.response.reason_phrase}"
    # A server may quote the key back; the line never shows it.
    key = os.environ.get("OPENAI_API_KEY")
    if key:
        reason = reason.replace(key, "***")
    if isinstance(error, (openai.AuthenticationError, openai.PermissionDeniedError)):
        return (f"the model server at {where} refused the key ({reason}). Set OPENAI_API_KEY "
                "to a key it accepts, or unset it to use the scripted stand-in.")
    return (f"the model server at {where} refused the request ({reason}). Check OPENAI_MODEL "
            "and OPENAI_BASE_URL.")


def main(question):
    from throwaway_mariadb import READER_LIMITS, READER_PRIVILEGES, MariaDB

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
        server.create_reader(password)
        say(f"Created the read-only user 'reader' ({READER_PRIVILEGES} on shop.* only, "
            f"{READER_LIMITS})")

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
        try:
            answer = runner.run(question)
        except Exception as error:
            failure = model_failure(error, llm)
            if failure is None:
                raise
            print(f"demo: {failure}", file=sys.stderr)
            return 1
        print()
        print(f"Question: {question}")
        print(f"Answer:   {answer}")
        return 0


if __name__ == "__main__":
    sys.exit(main(" ".join(sys.argv[1:]).strip() or DEFAULT_QUESTION))
