# typed.py: the status record in a program's own annotations.
# Run it from the repository: .venv/bin/python examples/typed.py
import os
from typing import TYPE_CHECKING

import orvantide

if TYPE_CHECKING:
    from orvantide import ConnectionStatus


def summary(status: "ConnectionStatus") -> str:
    return "connected" if status["connected"] else f"not connected: {status['message']}"


connector = orvantide.DatabaseConnector(
    "reader",
    os.environ["SHOP_DB_PASSWORD"],
    os.environ.get("SHOP_DB_HOST", "localhost:3306"),
    "shop",
)
print(summary(connector.connect()))
