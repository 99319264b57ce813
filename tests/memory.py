"""What a block of code leaves allocated, and a stdout that keeps nothing."""
import contextlib
import gc
import sys
import types


def discarding_stdout():
    """A stdout that keeps nothing. Its write is the C function len, so
    writing to it runs no Python code and allocates nothing."""
    return types.SimpleNamespace(write=len, flush=int)


@contextlib.contextmanager
def flat_memory(watched=(), blocks=200):
    """Checks that the block leaves the interpreter's memory and the watched
    objects' reference counts as it found them: at most `blocks` more
    allocated blocks, and every count exactly as before. Run the code once
    before, so that what it caches on first use is already made.

    Both are taken after a collection, since traceback entries and stored
    exceptions make cycles only the collector frees, and with the type
    attribute cache emptied: it keeps a reference to each name it was asked
    for, in a slot chosen by the name's address, so code that makes a new
    name string at each call (re.sub hands its template to `re._subx` by a
    name built each time on 3.11) fills a varying number of slots."""
    measured = types.SimpleNamespace(blocks=None)  # the growth, once the block ends
    _collect()
    counts = [sys.getrefcount(value) for value in watched]
    before = sys.getallocatedblocks()
    yield measured
    _collect()
    measured.blocks = sys.getallocatedblocks() - before
    assert measured.blocks < blocks, f"{measured.blocks} blocks more"
    assert [sys.getrefcount(value) for value in watched] == counts


def _collect():
    gc.collect()
    # From 3.13 on one call empties the type cache with the interpreter's
    # other caches; 3.14 deprecates the older call.
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()
