# local.py: the same question, answered by the scripted stand-in on a loopback port.
# Run it from the repository: PYTHONPATH=examples .venv/bin/python examples/local.py
import os
import secrets

import orvantide
from loopback_model import LoopbackModel

connector = orvantide.DatabaseConnector(
    "reader",
    os.environ["SHOP_DB_PASSWORD"],
    os.environ.get("SHOP_DB_HOST", "localhost:3306"),
    "shop",
)
db = connector.getdbinstance()  # never raises; opens the database without touching "connected"
if not isinstance(db, orvantide.SQLDatabase):
    raise SystemExit(f"cannot open the database: {connector.connection_status['message']}")

key = secrets.token_urlsafe(16)
with LoopbackModel(key) as server:
    # Where ask.py's shell exports them, this program sets them itself.
    os.environ["OPENAI_API_KEY"], os.environ["OPENAI_BASE_URL"] = key, server.base_url
    llm = orvantide.ChatOpenAI(model="scripted", temperature=0)
    runner = orvantide.AgentRunner(llm, orvantide.SQLDatabaseToolkit(db=db, llm=llm))
    print(runner.run("How many customers are there?"))  # the agent's steps, then the answer
