# own_database.py: a toolkit over a SQLDatabase of the program's own.
# Run it from the repository: .venv/bin/python examples/own_database.py
import os
from urllib.parse import quote

import orvantide

password = quote(os.environ["SHOP_DB_PASSWORD"], safe="")
host = os.environ.get("SHOP_DB_HOST", "localhost:3306")
db = orvantide.SQLDatabase.from_uri(
    f"mysql+pymysql://reader:{password}@{host}/shop",
    include_tables=["customers", "orders"],
    sample_rows_in_table_info=2,
)
llm = orvantide.ChatOpenAI(model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"), temperature=0)
runner = orvantide.AgentRunner(llm, orvantide.SQLDatabaseToolkit(db=db, llm=llm), verbose=False)
print(runner.run("How many customers are there?"))
