"""A throwaway MariaDB with the sample "shop" database and the read-only
user "reader", for the README's programs: prints the environment they read
(on stdout, alone), then serves until Ctrl-C, and stops the server and removes its data."""
import secrets
import signal
import sys
import tempfile

from throwaway_mariadb import MariaDB


def main():
    # Ctrl-C, or a plain kill, ends the wait; the server then goes cleanly.
    # Ctrl-C is asked for even where the shell that started this ignores it
    # (as it does for a command sent to the background).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with tempfile.TemporaryDirectory(prefix="orvantide-shop-") as directory:
        with MariaDB(directory) as server:
            server.load_sample()
            password = secrets.token_urlsafe(16)
            server.create_reader(password)
            print(f"export SHOP_DB_HOST={server.host}:{server.port}")
            print(f"export SHOP_DB_PASSWORD={password}", flush=True)
            # Only the lines to paste go to stdout.
            print("# MariaDB serves the shop database until Ctrl-C.", file=sys.stderr, flush=True)
            try:
                signal.pause()
            except KeyboardInterrupt:
                pass
    print("# Stopped the server.", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
