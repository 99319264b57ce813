"""The README and the documentation in docs/: their text and their code
blocks."""
import re

from listed import ROOT


def pages():
    """The README, then each page of docs/ in its index's order."""
    index = (ROOT / "docs" / "index.md").read_text()
    toctree = index.partition("```{toctree}")[2].partition("```")[0]
    names = [line.strip() for line in toctree.splitlines()
             if line.strip() and not line.strip().startswith(":")]
    return [ROOT / "README.md", *(ROOT / "docs" / f"{name}.md" for name in names)]


def documentation():
    """The README and the documentation, one text."""
    return "\n\n".join(page.read_text() for page in pages())


def readme_blocks():
    """The fenced code blocks of the README and the documentation, in order,
    by the name their first line gives them ("# ask.py: ..." or "-- reader.sql:
    ...")."""
    blocks = {}
    for body in re.findall(r"^```\w*\n(.*?)^```$", documentation(), re.M | re.S):
        name = re.match(r"(?:#|--) ([\w.-]+):", body)
        blocks[name[1] if name else body.splitlines()[0]] = body
    return blocks
