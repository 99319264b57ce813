# robust.py: free-text replies go back to the model instead of ending run().
# Run it from the repository: .venv/bin/python examples/robust.py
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
runner = orvantide.AgentRunner(
    llm, orvantide.SQLDatabaseToolkit(db=connector.db, llm=llm), verbose=False
)
if runner.agent_runner is None:
    raise SystemExit(f"cannot build the agent: {runner.error}")
runner.agent_runner.handle_parsing_errors = True
print(runner.run("How many customers are there?"))
