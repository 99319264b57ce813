// The listing registered with linecache, and the module's loader that gives
// it. The traceback module, pdb and inspect read a frame's source through
// linecache, which asks the loader of the frame's globals once the listing
// is not in its cache: the entries' frames run in the module's namespace,
// whose loader is the import system's extension loader, and that one has no
// source to give. So the module's loader (its __loader__ and its
// __spec__.loader) is wrapped in one that answers get_source with the
// listing and hands everything else to the loader it wraps.
#include "listing.hpp"

#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

PyObject* listing_source() {
    return PyUnicode_FromStringAndSize(listing_text, static_cast<Py_ssize_t>(listing_size));
}

// -- the loader --------------------------------------------------------------

struct ListingLoader {
    PyObject_HEAD PyObject* wrapped;  // the loader the import system gave the module, or None
    PyObject* name;                   // the module's name, for which get_source gives the listing
};

ListingLoader* as_loader(PyObject* self) {
    return reinterpret_cast<ListingLoader*>(self);
}

// get_source(fullname): the listing for the module's own name; for any other
// name, what the wrapped loader says.
PyObject* loader_get_source(PyObject* self, PyObject* fullname) {
    ListingLoader* loader = as_loader(self);
    int ours = PyUnicode_Check(fullname) ? PyUnicode_Compare(fullname, loader->name) : -1;
    if (ours == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (ours == 0) {
        return listing_source();
    }
    if (Py_IsNone(loader->wrapped)) {
        Py_RETURN_NONE;
    }
    // Held across the call, which runs the wrapped loader's code.
    Ref wrapped = Ref::borrow(loader->wrapped);
    return PyObject_CallMethodOneArg(wrapped.get(), names.get_source, fullname);
}

// Every attribute the loader lacks is the wrapped loader's: exec_module,
// create_module, name, path, get_filename, get_resource_reader...
PyObject* loader_getattro(PyObject* self, PyObject* attribute) {
    PyObject* found = PyObject_GenericGetAttr(self, attribute);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError) ||
        Py_IsNone(as_loader(self)->wrapped)) {
        return found;
    }
    PyErr_Clear();
    Ref wrapped = Ref::borrow(as_loader(self)->wrapped);
    return PyObject_GetAttr(wrapped.get(), attribute);
}

PyObject* loader_repr(PyObject* self) {
    Ref wrapped = Ref::borrow(as_loader(self)->wrapped);
    return PyUnicode_FromFormat("<orvantide.ListingLoader of %R>", wrapped.get());
}

int loader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_loader(self)->wrapped);
    Py_VISIT(as_loader(self)->name);
    return 0;
}

int loader_clear(PyObject* self) {
    Py_CLEAR(as_loader(self)->wrapped);
    Py_CLEAR(as_loader(self)->name);
    return 0;
}

void loader_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    loader_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef loader_methods[] = {
    {"get_source", loader_get_source, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot loader_slots[] = {
    {Py_tp_methods, loader_methods},
    {Py_tp_getattro, reinterpret_cast<void*>(loader_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(loader_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(loader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(loader_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(loader_dealloc)},
    {0, nullptr},
};

PyType_Spec loader_spec = {
    .name = "orvantide.ListingLoader",
    .basicsize = sizeof(ListingLoader),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = loader_slots,
};

PyTypeObject* loader_type = nullptr;  // made once, kept for the process

bool is_listing_loader(PyObject* object) {
    return loader_type != nullptr && Py_IS_TYPE(object, loader_type);
}

// A new ListingLoader over `wrapped` for the module named `name`.
PyObject* wrap_loader(PyObject* wrapped, PyObject* name) {
    if (loader_type == nullptr) {
        loader_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&loader_spec));
        if (loader_type == nullptr) {
            return nullptr;
        }
    }
    ListingLoader* loader = PyObject_GC_New(ListingLoader, loader_type);
    if (loader == nullptr) {
        return nullptr;
    }
    loader->wrapped = Py_NewRef(wrapped);
    loader->name = Py_NewRef(name);
    PyObject_GC_Track(loader);
    return reinterpret_cast<PyObject*>(loader);
}

// The module's __loader__ and __spec__.loader, each wrapped unless it is a
// ListingLoader already; one wrapper serves both when they are one loader.
int wrap_module_loaders(PyObject* module) {
    Ref module_dict = Ref::borrow(PyModule_GetDict(module));
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) {
        return -1;
    }
    Ref loader = Ref::borrow(PyDict_GetItemWithError(module_dict.get(), names.loader_dunder));
    if (!loader && PyErr_Occurred()) {
        return -1;
    }
    if (!loader) {
        loader = Ref::borrow(Py_None);
    }
    Ref wrapper;
    if (!is_listing_loader(loader.get())) {
        wrapper = Ref::steal(wrap_loader(loader.get(), name.get()));
        if (!wrapper || PyDict_SetItem(module_dict.get(), names.loader_dunder, wrapper.get()) < 0) {
            return -1;
        }
    }
    Ref spec = Ref::borrow(PyDict_GetItemWithError(module_dict.get(), names.spec_dunder));
    if (!spec) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (Py_IsNone(spec.get())) {
        return 0;
    }
    Ref spec_loader = Ref::steal(PyObject_GetAttr(spec.get(), names.loader));
    if (!spec_loader || is_listing_loader(spec_loader.get())) {
        return spec_loader ? 0 : -1;
    }
    if (!wrapper || spec_loader.get() != loader.get()) {
        wrapper = Ref::steal(wrap_loader(spec_loader.get(), name.get()));
        if (!wrapper) {
            return -1;
        }
    }
    return PyObject_SetAttr(spec.get(), names.loader, wrapper.get());
}

// -- linecache ---------------------------------------------------------------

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

// A failure of the Exception family is cleared: showing the listing is not
// worth a failed import. Anything else (KeyboardInterrupt) stays set.
int ignoring_failures(int result) {
    if (result < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return -1;
        }
        PyErr_Clear();
    }
    return 0;
}

}  // namespace

int register_listing(PyObject* module) {
    if (ignoring_failures(put_in_cache()) < 0) {
        return -1;
    }
    return ignoring_failures(wrap_module_loaders(module));
}

}  // namespace orvantide
