// Singly linked lists that start with a head node carrying no data, linked
// through a `next` pointer of the node's own type: the agents' inbound
// queues and station lists. Nothing here locks; callers hold the list's
// lock where another thread may touch it.
#pragma once

#include <cstdio>

namespace node_list {

// Appends `node` after the last node.
template <class Node>
void append(Node *head, Node *node) {
    Node *tail = head;
    while (tail->next) tail = tail->next;
    tail->next = node;
}

// Nodes after the head; 0 for a null head.
template <class Node>
int length(const Node *head) {
    int n = 0;
    for (const Node *p = head ? head->next : nullptr; p; p = p->next) ++n;
    return n;
}

// Unlinks the node at `index` (1 = the first after the head) and hands it
// to `dispose`: 0, or 1 when refused, with a line on standard output
// ("index must > 1" below 1, "list only N Node" beyond the end).
template <class Node, class Dispose>
int delete_at(Node *head, int index, Dispose dispose) {
    if (index < 1) {
        std::puts("index must > 1");
        return 1;
    }
    int count = length(head);
    if (index > count) {
        std::printf("list only %d Node\n", count);
        return 1;
    }
    Node *prev = head;
    for (int i = 1; i < index; ++i) prev = prev->next;
    Node *gone = prev->next;
    prev->next = gone->next;
    dispose(gone);
    return 0;
}

}  // namespace node_list
