# ask.py: asks one question about the "shop" database.
# Run it from the repository: .venv/bin/python examples/ask.py
import os

import openai

import orvantide

connector = orvantide.DatabaseConnector(
    "reader",
    os.environ["SHOP_DB_PASSWORD"],
    os.environ.get("SHOP_DB_HOST", "localhost:3306"),
    "shop",
)
status = connector.connect()  # never raises: the outcome is in the record it returns
db = connector.db  # LangChain's SQLDatabase, opened by connect()
if not status["connected"] or db is None:
    raise SystemExit(f"cannot open the database: {status['message']}")

# The openai client reads OPENAI_API_KEY, and OPENAI_BASE_URL when it is set.
llm = orvantide.ChatOpenAI(model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"), temperature=0)
toolkit = orvantide.SQLDatabaseToolkit(db=db, llm=llm)
runner = orvantide.AgentRunner(llm, toolkit, verbose=False)  # prints "Agent runner instance: ..."
if runner.agent_runner is None:
    raise SystemExit(f"cannot build the agent: {runner.error}")
try:
    print(runner.run("How many customers are there?"))
except (openai.APIConnectionError, openai.AuthenticationError) as error:
    # A server that is down or refuses the key: one line that names it.
    url = os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1")
    raise SystemExit(f"cannot ask the model at {url}: {error}") from None
