// The table from which the module's strings are built at the first import.
#include "names.hpp"

namespace orvantide {

Names names;

namespace {

struct NameEntry {
    PyObject** slot;
    const char* text;
    bool interned;
};

const NameEntry name_table[] = {
#define NAME(member, text) {&names.member, text, true},
#define TEXT(member, text) {&names.member, text, false},
#include "names.def"
#undef NAME
#undef TEXT
};

}  // namespace

int build_names() {
    for (const NameEntry& entry : name_table) {
        if (*entry.slot != nullptr) {
            continue;
        }
        *entry.slot = entry.interned ? PyUnicode_InternFromString(entry.text)
                                     : PyUnicode_FromString(entry.text);
        if (*entry.slot == nullptr) {
            return -1;
        }
    }
    return 0;
}

}  // namespace orvantide
