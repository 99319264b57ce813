// The listing registered with linecache. The traceback module, pdb and
// inspect read a frame's source through linecache, which asks the frame's
// module loader first; an extension's loader has no source to give, so the
// entries would show no line. An entry in linecache.cache with no mtime is
// one it keeps and never checks against a file, as for source a loader gave.
// Once linecache.clearcache() has emptied the cache, linecache asks the
// loader the frame's globals name, and gives up if it has no source: so the
// entries' frames have globals of their own, whose loader gives the listing.
#include "listing.hpp"

#include <initializer_list>

#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

PyObject* listing_source() {
    return PyUnicode_FromStringAndSize(listing_text, static_cast<Py_ssize_t>(listing_size));
}

// ListingLoader.get_source(fullname): the listing, for the module's name.
PyObject* get_source(PyObject*, PyObject* fullname) {
    int ours = PyUnicode_Check(fullname) ? PyUnicode_CompareWithASCIIString(fullname, "orvantide")
                                         : -1;
    if (ours != 0) {
        Py_RETURN_NONE;
    }
    return listing_source();
}

PyMethodDef loader_methods[] = {
    {"get_source", get_source, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot loader_slots[] = {
    {Py_tp_methods, loader_methods},
    {0, nullptr},
};

PyType_Spec loader_type = {
    .name = "orvantide.ListingLoader",
    .basicsize = sizeof(PyObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = loader_slots,
};

// The globals of the traceback entries' frames: the module's name, and a
// loader whose get_source gives the listing.
int make_frame_globals() {
    if (state.frame_globals != nullptr) {
        return 0;
    }
    Ref type = Ref::steal(PyType_FromSpec(&loader_type));
    Ref loader = type ? Ref::steal(PyObject_New(PyObject, reinterpret_cast<PyTypeObject*>(
                                                               type.get())))
                      : Ref();
    Ref globals = loader ? Ref::steal(PyDict_New()) : Ref();
    if (!globals || PyDict_SetItemString(globals.get(), "__name__", names.orvantide) < 0 ||
        PyDict_SetItemString(globals.get(), "__loader__", loader.get()) < 0) {
        return -1;
    }
    state.frame_globals = globals.release();
    return 0;
}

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
    Ref text = Ref::steal(listing_source());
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
    for (int (*step)() : {make_frame_globals, put_in_cache}) {
        if (step() < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                return -1;
            }
            PyErr_Clear();
        }
    }
    return 0;
}

}  // namespace orvantide
