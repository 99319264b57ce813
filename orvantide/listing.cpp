// The listing registered with linecache. The traceback module, pdb and
// inspect read a frame's source through linecache, which asks the frame's
// module loader first; an extension's loader has no source to give, so the
// entries would show no line. An entry in linecache.cache with no mtime is
// one it keeps and never checks against a file, as for source a loader gave.
#include "listing.hpp"

#include "ref.hpp"

namespace orvantide {

namespace {

int put_in_cache() {
    Ref linecache = Ref::steal(PyImport_ImportModule("linecache"));
    Ref cache = linecache ? Ref::steal(PyObject_GetAttrString(linecache.get(), "cache")) : Ref();
    Ref file_name = Ref::steal(PyUnicode_FromString(listing_file_name));
    if (!cache || !file_name) {
        return -1;
    }
    int present = PySequence_Contains(cache.get(), file_name.get());
    if (present != 0) {
        return present;
    }
    Ref text = Ref::steal(
        PyUnicode_FromStringAndSize(listing_text, static_cast<Py_ssize_t>(listing_size)));
    Ref lines = text ? Ref::steal(PyUnicode_Splitlines(text.get(), 1)) : Ref();
    if (!lines) {
        return -1;
    }
    // (size, mtime, lines, fullname), as linecache keeps what it has read.
    Ref entry = Ref::steal(Py_BuildValue("(nOOO)", PyUnicode_GET_LENGTH(text.get()), Py_None,
                                         lines.get(), file_name.get()));
    if (!entry) {
        return -1;
    }
    return PyObject_SetItem(cache.get(), file_name.get(), entry.get());
}

}  // namespace

int register_listing() {
    if (put_in_cache() < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return -1;
        }
        PyErr_Clear();
    }
    return 0;
}

}  // namespace orvantide
