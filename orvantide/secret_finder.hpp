// Finding many texts in one line in one pass: the forms of every secret
// go into one automaton (Aho-Corasick's), which then reads the line once,
// so that the cost is the forms' length plus the line's, whatever their
// number. For each place of the line it gives the longest form that ends
// there, and whether any form ending there is a quoted one: each place
// where forms overlap is hidden as a whole anyway.
#pragma once

#include <Python.h>

#include <cstdint>

namespace orvantide {

class SecretFinder {
public:
    SecretFinder() = default;
    SecretFinder(const SecretFinder&) = delete;
    SecretFinder& operator=(const SecretFinder&) = delete;
    ~SecretFinder();

    // Adds `form` (a str) to what is found; `quoted` for a form a repr
    // shows quotes and all. Returns 0, or -1 with MemoryError set.
    int add(PyObject* form, bool quoted);

    // Whether any form was added.
    bool empty() const { return count_ <= 1; }

    // Readies the automaton once every form is in. Returns 0, or -1.
    int finish();

    // Reads `text` (a str) once, calling `found(start, end, quoted)` for the
    // longest form that ends at each place, which returns 0 or -1.
    template <typename Found>
    int find(PyObject* text, Found found) const {
        int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        int32_t state = 0;
        for (Py_ssize_t at = 0; at < length; ++at) {
            Py_UCS4 c = PyUnicode_READ(kind, data, at);
            int32_t next;
            while ((next = child(state, c)) < 0 && state != 0) {
                state = nodes_[state].fail;
            }
            state = next < 0 ? 0 : next;
            const Node& node = nodes_[state];
            if (node.longest > 0 && found(at + 1 - node.longest, at + 1, node.quoted) < 0) {
                return -1;
            }
        }
        return 0;
    }

private:
    struct Node {
        int32_t fail;     // the node of the longest proper suffix in the trie
        int32_t parent;
        int32_t depth;
        int32_t longest;  // the longest form ending here (0: none)
        uint32_t letter;  // the character of the edge from the parent
        bool ends;        // a form ends at this node itself
        bool quoted;      // a quoted form ends here or at a suffix of it
    };
    // The edges, open addressing over (parent, character): 0 is free.
    struct Edge {
        uint64_t key;
        int32_t child;
    };

    static uint64_t key_of(int32_t parent, Py_UCS4 c) {
        return ((static_cast<uint64_t>(parent) << 21) | c) + 1;
    }
    // The top bits of the key times 2^64 / phi, which depend on all of its.
    size_t slot_of(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> edge_shift_);
    }
    int32_t child(int32_t parent, Py_UCS4 c) const;
    int add_node(int32_t parent, Py_UCS4 c, int32_t* node);
    int grow_edges();

    Node* nodes_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    Edge* edges_ = nullptr;
    size_t edge_count_ = 0;
    size_t edge_capacity_ = 0;  // a power of two
    int edge_shift_ = 64;
};

}  // namespace orvantide
