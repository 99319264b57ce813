// The three rules applied to one text (secrets/secrets.hpp): each rule adds the
// stretches it finds, all of them found in the text as it was given, so
// that the order of the rules plays no part; then the stretches are merged
// and each is replaced by its mask.
#include <algorithm>

#include "names.hpp"
#include "ref.hpp"
#include "rules.hpp"
#include "secrets/secrets.hpp"
#include "text.hpp"

namespace orvantide {

namespace {

using secrets::Span;
using secrets::Spans;

// Sorts the stretches and merges those that overlap, so that each part of
// the text is hidden by one mask, whichever rules found it; a stretch that
// holds a quoted one is masked quoted.
void merge(Spans& spans) {
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    size_t merged = 0;
    for (const Span& span : spans) {
        if (merged > 0 && span.start < spans[merged - 1].end) {
            spans[merged - 1].end = std::max(spans[merged - 1].end, span.end);
            spans[merged - 1].quoted = spans[merged - 1].quoted || span.quoted;
        } else {
            spans[merged++] = span;
        }
    }
    spans.resize(merged);
}

// `text` with each of the merged `spans` replaced by its mask.
PyObject* hide(PyObject* text, const Spans& spans) {
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) {
        return nullptr;
    }
    Py_ssize_t copied = 0;
    for (const Span& span : spans) {
        Ref before = Ref::steal(PyUnicode_Substring(text, copied, span.start));
        if (!before || PyList_Append(pieces.get(), before.get()) < 0 ||
            PyList_Append(pieces.get(),
                          span.quoted ? names.quoted_masked_secret : names.masked_secret) < 0) {
            return nullptr;
        }
        copied = span.end;
    }
    Ref rest = Ref::steal(PyUnicode_Substring(text, copied, PyUnicode_GET_LENGTH(text)));
    if (!rest || PyList_Append(pieces.get(), rest.get()) < 0) {
        return nullptr;
    }
    auto count = static_cast<size_t>(PyList_GET_SIZE(pieces.get()));
    return join_texts(&PyList_GET_ITEM(pieces.get(), 0), count);
}

}  // namespace

PyObject* mask_text(PyObject* text, PyObject* secrets, PyObject* declared) {
    // An exact str: what is read is what is printed, and reading it runs
    // no code.
    Ref line = Ref::steal(PyUnicode_FromObject(text));
    if (line && secrets == nullptr && secrets::holds_nothing_to_mask(line.get())) {
        return line.release();
    }
    Spans spans;
    if (!line || (secrets != nullptr && secrets::find_exact(line.get(), secrets, spans) < 0) ||
        secrets::find_named_values(line.get(), declared, spans) < 0 ||
        secrets::find_formats(line.get(), spans) < 0) {
        return nullptr;
    }
    if (spans.size() == 0) {
        return line.release();
    }
    merge(spans);
    return hide(line.get(), spans);
}

}  // namespace orvantide
