""".ci/retry, which CI's setup runs every download through: a command that
fails is tried again, after a pause that doubles, a bounded number of times,
and its own errors show each time."""
import os
import re
import subprocess

import pytest

from listed import ROOT

pytestmark = [pytest.mark.same_on_every_interpreter, pytest.mark.same_on_every_line]

# A download that fails until its FAILURES-th try is over: each try says
# which it is, on stderr as a tool's own error would.
FLAKY = """
tries=$(( $(cat "$COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$tries" >"$COUNT"
if (( tries <= FAILURES )); then
    echo "E: failed to fetch, try $tries" >&2
    exit 7
fi
echo fetched
"""


def retried(tmp_path, failures, *ways, **settings):
    """.ci/retry run over FLAKY as `ways` says (as a command, or sourced
    and called as a function), with `sleep` recording its pauses instead
    of taking them: (its status, stdout, stderr, the tries, the pauses)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sleep").write_text(f'#!/bin/sh\necho "$1" >>{tmp_path}/pauses\n')
    (bin_dir / "sleep").chmod(0o755)
    (tmp_path / "flaky").write_text(FLAKY)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}",
           "COUNT": str(tmp_path / "count"), "FAILURES": str(failures), **settings}
    script = (f". {ROOT}/.ci/retry; retry bash {tmp_path}/flaky" if "sourced" in ways
              else f"{ROOT}/.ci/retry bash {tmp_path}/flaky")
    result = subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True)
    pauses = tmp_path / "pauses"
    return (result.returncode, result.stdout, result.stderr, int((tmp_path / "count").read_text()),
            pauses.read_text().split() if pauses.exists() else [])


@pytest.mark.parametrize("way", ["command", "sourced"])
def test_a_command_that_fails_twice_is_tried_until_it_succeeds(tmp_path, way):
    status, out, err, tries, pauses = retried(tmp_path, 2, way)
    assert (status, out, tries, pauses) == (0, "fetched\n", 3, ["10", "20"])
    # The tool's own error shows for each failed try, with what comes next.
    assert err.splitlines() == [
        "E: failed to fetch, try 1",
        f"retry: try 1 of 5 of `bash {tmp_path}/flaky` failed with status 7; again in 10 s",
        "E: failed to fetch, try 2",
        f"retry: try 2 of 5 of `bash {tmp_path}/flaky` failed with status 7; again in 20 s",
    ]


@pytest.mark.parametrize("way", ["command", "sourced"])
def test_a_command_that_always_fails_is_given_up_with_its_own_status(tmp_path, way):
    status, out, err, tries, pauses = retried(tmp_path, 100, way, ORVANTIDE_RETRY_TRIES="3",
                                              ORVANTIDE_RETRY_PAUSE="1")
    assert (status, out, tries, pauses) == (7, "", 3, ["1", "2"])
    assert err.splitlines()[-2:] == [
        "E: failed to fetch, try 3",
        f"retry: gave up on `bash {tmp_path}/flaky` after 3 tries, the last with status 7",
    ]


def test_a_command_that_succeeds_runs_once(tmp_path):
    assert retried(tmp_path, 0, "command") == (0, "fetched\n", "", 1, [])


# The fetching commands that are not retried on their own line, and why.
RETRIED_ELSEWHERE = {
    ".ci/chroot": ["debootstrap --variant"],  # in bootstrap(), which make_chroot retries
    ".ci/musl-python": ["apt-get source"],  # in fetch(), which is retried
    # the wheel just built, without its dependencies: nothing to download
    "Makefile": ["--force-reinstall --no-deps"],
    # the command each retried pip install of the lowest-direct venv starts with
    ".ci/lowest-direct": ['pip=("$venv/bin/python" -m pip install'],
}
FETCHING = r"(pip (install|wheel)|apt-get (update|install|source)|debootstrap --)"


def test_every_fetch_of_ci_and_the_makefile_is_retried():
    unretried = []
    for path in [ROOT / "Makefile", *sorted((ROOT / ".ci").iterdir())]:
        name = str(path.relative_to(ROOT))
        for line in path.read_text().splitlines():
            # A comment, or a message that names a command, fetches nothing.
            code = "" if re.match(r"\s*(#|echo )", line) else line
            if re.search(FETCHING, code) and not re.search(r"\bretry\b|\$\(RETRY\)", code) \
                    and not any(text in code for text in RETRIED_ELSEWHERE.get(name, [])):
                unretried.append(f"{name}: {line.strip()}")
    assert unretried == []


@pytest.mark.parametrize("refusal", [
    "ERROR: Package 'orvantide' requires a different Python: 3.9.18 not in '>=3.11'",
    "ERROR: ResolutionImpossible: for help visit https://pip.pypa.io/",
    "ERROR: No matching distribution found for langchain-classic>=9",
    "E: Unable to locate package mariadb-servr",
    "no such option: --group",
], ids=["python", "conflict", "no-such-release", "no-such-package", "old-pip"])
@pytest.mark.parametrize("way", ["command", "sourced"])
def test_a_refusal_that_cannot_change_fails_at_once(tmp_path, way, refusal):
    (tmp_path / "refused").write_text(f"echo {refusal!r} >&2\nexit 1\n")
    script = (f". {ROOT}/.ci/retry; retry bash {tmp_path}/refused" if way == "sourced"
              else f"{ROOT}/.ci/retry bash {tmp_path}/refused")
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        refusal, f"retry: `bash {tmp_path}/refused` was refused (status 1); a later try would "
                 "be refused too"]
