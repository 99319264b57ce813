// The automaton of secret_finder.hpp: a trie of the forms, its edges in a
// hash table of their own (the characters are any of Unicode's), and the
// failure links made breadth first once every form is in.
#include "secret_finder.hpp"

namespace orvantide {

SecretFinder::~SecretFinder() {
    PyMem_Free(nodes_);
    PyMem_Free(edges_);
}

int32_t SecretFinder::child(int32_t parent, Py_UCS4 c) const {
    if (edge_count_ == 0) {
        return -1;
    }
    uint64_t key = key_of(parent, c);
    for (size_t i = slot_of(key);; i = (i + 1) & (edge_capacity_ - 1)) {
        if (edges_[i].key == key) {
            return edges_[i].child;
        }
        if (edges_[i].key == 0) {
            return -1;
        }
    }
}

// Doubles the edge table (16 slots at first), keeping it at most half full.
int SecretFinder::grow_edges() {
    size_t capacity = edge_capacity_ == 0 ? 16 : edge_capacity_ * 2;
    auto* edges = capacity <= PY_SSIZE_T_MAX / sizeof(Edge)
                      ? static_cast<Edge*>(PyMem_Calloc(capacity, sizeof(Edge)))
                      : nullptr;
    if (edges == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    Edge* old = edges_;
    size_t old_capacity = edge_capacity_;
    edges_ = edges;
    edge_capacity_ = capacity;
    edge_shift_ = 64 - __builtin_ctzll(static_cast<unsigned long long>(capacity));
    for (size_t i = 0; i < old_capacity; ++i) {
        if (old[i].key != 0) {
            size_t j = slot_of(old[i].key);
            while (edges_[j].key != 0) {
                j = (j + 1) & (edge_capacity_ - 1);
            }
            edges_[j] = old[i];
        }
    }
    PyMem_Free(old);
    return 0;
}

// A new node under `parent` by the edge `c`, into `*node`. Returns 0, or -1.
int SecretFinder::add_node(int32_t parent, Py_UCS4 c, int32_t* node) {
    if (count_ == capacity_) {
        size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
        if (capacity > INT32_MAX || capacity > PY_SSIZE_T_MAX / sizeof(Node)) {
            PyErr_NoMemory();
            return -1;
        }
        void* grown = PyMem_Realloc(nodes_, capacity * sizeof(Node));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        nodes_ = static_cast<Node*>(grown);
        capacity_ = capacity;
    }
    if (parent >= 0 && 2 * (edge_count_ + 1) > edge_capacity_ && grow_edges() < 0) {
        return -1;
    }
    auto index = static_cast<int32_t>(count_++);
    int32_t depth = parent >= 0 ? nodes_[parent].depth + 1 : 0;
    nodes_[index] = {0, parent, depth, 0, c, false, false};
    if (parent >= 0) {
        uint64_t key = key_of(parent, c);
        size_t i = slot_of(key);
        while (edges_[i].key != 0) {
            i = (i + 1) & (edge_capacity_ - 1);
        }
        edges_[i] = {key, index};
        ++edge_count_;
    }
    *node = index;
    return 0;
}

int SecretFinder::add(PyObject* form, bool quoted) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(form);
    if (length == 0) {
        return 0;
    }
    int32_t node = 0;
    if (count_ == 0 && add_node(-1, 0, &node) < 0) {
        return -1;
    }
    int kind = PyUnicode_KIND(form);
    const void* data = PyUnicode_DATA(form);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        int32_t next = child(node, c);
        if (next < 0 && add_node(node, c, &next) < 0) {
            return -1;
        }
        node = next;
    }
    nodes_[node].ends = true;
    nodes_[node].quoted = nodes_[node].quoted || quoted;
    return 0;
}

int SecretFinder::finish() {
    if (count_ == 0) {
        return 0;
    }
    // Breadth first: the nodes by depth, each depth after the one before,
    // so that a node's failure link is made before its children's.
    auto* order = static_cast<int32_t*>(PyMem_Malloc(count_ * sizeof(int32_t)));
    int32_t max_depth = 0;
    for (size_t i = 0; i < count_; ++i) {
        max_depth = nodes_[i].depth > max_depth ? nodes_[i].depth : max_depth;
    }
    auto* starts = static_cast<size_t*>(
        PyMem_Calloc(static_cast<size_t>(max_depth) + 2, sizeof(size_t)));
    if (order == nullptr || starts == nullptr) {
        PyMem_Free(order);
        PyMem_Free(starts);
        PyErr_NoMemory();
        return -1;
    }
    for (size_t i = 0; i < count_; ++i) {
        ++starts[nodes_[i].depth + 1];
    }
    for (int32_t depth = 0; depth <= max_depth; ++depth) {
        starts[depth + 1] += starts[depth];
    }
    for (size_t i = 0; i < count_; ++i) {
        order[starts[nodes_[i].depth]++] = static_cast<int32_t>(i);
    }
    for (size_t k = 0; k < count_; ++k) {
        Node& node = nodes_[order[k]];
        if (node.depth <= 1) {
            node.fail = 0;
        } else {
            int32_t state = nodes_[node.parent].fail;
            int32_t next;
            while ((next = child(state, node.letter)) < 0 && state != 0) {
                state = nodes_[state].fail;
            }
            node.fail = next < 0 ? 0 : next;
        }
        // What ends here: the node's own form, the longest, or else the
        // longest of its suffixes'; quoted if any of them is.
        const Node& suffix = nodes_[node.fail];
        bool has_suffix = node.depth > 0;
        node.longest = node.ends ? node.depth : (has_suffix ? suffix.longest : 0);
        node.quoted = node.quoted || (has_suffix && suffix.quoted);
    }
    PyMem_Free(order);
    PyMem_Free(starts);
    return 0;
}

}  // namespace orvantide
