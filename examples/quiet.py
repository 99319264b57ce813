# quiet.py: the runner built without its line on stdout.
# Run it from the repository: .venv/bin/python examples/quiet.py
import contextlib
import io
import os

import orvantide

connector = orvantide.DatabaseConnector(
    "reader",
    os.environ["SHOP_DB_PASSWORD"],
    os.environ.get("SHOP_DB_HOST", "localhost:3306"),
    "shop",
)
connector.connect()
if connector.db is None:
    raise SystemExit(f"cannot open the database: {connector.connection_status['message']}")
llm = orvantide.ChatOpenAI(model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"), temperature=0)
with contextlib.redirect_stdout(io.StringIO()):
    runner = orvantide.AgentRunner(
        llm, orvantide.SQLDatabaseToolkit(db=connector.db, llm=llm), verbose=False
    )
print(runner.run("How many customers are there?"))
