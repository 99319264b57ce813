"""The README's code blocks."""
import re

from listed import ROOT


def readme_blocks():
    """The README's fenced code blocks, by the name their first line gives
    them ("# ask.py: ..." or "-- reader.sql: ...")."""
    blocks = {}
    text = (ROOT / "README.md").read_text()
    for body in re.findall(r"^```\w*\n(.*?)^```$", text, re.M | re.S):
        name = re.match(r"(?:#|--) ([\w.-]+):", body)
        blocks[name[1] if name else body.splitlines()[0]] = body
    return blocks
