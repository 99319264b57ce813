"""Sphinx's settings for orvantide's documentation: the pages are Markdown,
read by MyST; `make docs` builds them with warnings as errors."""
project = "orvantide"
extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
# A heading's anchor, for links such as (#the-sources), as GitHub makes them.
myst_heading_anchors = 3
html_theme = "alabaster"
