"""The traceback entries the module adds, as the tests read them."""
import traceback

from listed import SOURCE_FILE


def listing_entries(exc):
    """The traceback entries of `exc` in the listing, outermost first: (name,
    line, frame), the name as the module gives it. The twin's frames are
    named the same way, and those of its helpers, which stand for the
    module's C++, are left out (see twin.entry_name)."""
    import twin
    entries = []
    for frame, line in traceback.walk_tb(exc.__traceback__):
        if frame.f_code.co_filename == SOURCE_FILE:
            name = twin.entry_name(frame)
            if name == twin.CLASS_BODY and entries:
                entries[-1] = (entries[-1][0], line, entries[-1][2])
            elif name is not None:
                entries.append((name, line, frame))
    return entries


def module_entries(exc):
    """The traceback entries the module added to `exc`, outermost first, as
    (name, line)."""
    return [(name, line) for name, line, _ in listing_entries(exc)]


def innermost_code(exc):
    """The code object of the last traceback entry of `exc`."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code


def pdb_post_mortem(tb, commands):
    """What pdb prints when it runs `commands` (one per line) in a
    post-mortem of the traceback `tb`, as pdb.post_mortem starts it."""
    import io
    import pdb
    out = io.StringIO()
    debugger = pdb.Pdb(stdin=io.StringIO(commands), stdout=out)
    debugger.reset()
    try:
        debugger.interaction(None, tb)
    except SystemExit:
        pass
    return out.getvalue()
