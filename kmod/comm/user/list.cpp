/*
 * Pooled lists: doubly linked lists of data pointers whose nodes come from
 * one process-wide pool.  The pool grows two nodes at a time from the
 * allocator and never gives memory back; when it cannot grow, the add
 * operations return NULL and leave the list as it was.
 */
#include "qor_list.h"

#include <cstring>

#include "qor_memhooks.h"
#include "qor_memory.h"
#include "qor_print.h"

// Keeps doubly linked lists of caller-owned data pointers. Adding takes a node from the shared
// pool lst_node and links it with list_link_before; removing goes through list_unlink and
// list_free_node, which returns the node to the pool. A list must be initialised first, as that
// also sets up the pool. The mutex covers only the pool, so callers sharing one list must
// serialise their own access to it.
ulst_ctrl_t lst_node;
int lst_init;

namespace {

inline ulv_slist_t *pool_link(list_elm_p node)
{
    static_assert(offsetof(list_elm_t, next) == 0, "free nodes chain through the first field");
    return reinterpret_cast<ulv_slist_t *>(node);
}

void list_setup_pool()
{
    // The flag is tested without a lock, so the first list initialisation has to finish before
    // other threads start using lists.
    if (lst_init)
        return;
    lst_node.ulst_cnt = 0;
    slist_init(&lst_node.ulst_head);
    qor_mutex_init(&lst_node.ulst_mtx);
    lst_init = 1;
}

/* Unlink node from list by its own links. */
void list_unlink(list_t *list, list_elm_p node)
{
    // A missing neighbour means that the node is at that end, so the list's own head or tail moves
    // instead.
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
    list->nelm--;
}

/* Link node into list just before x (NULL: at the tail). */
void list_link_before(list_t *list, list_elm_p node, list_elm_p x)
{
    node->next = x;
    // The old x->prev must be read before it is overwritten below. Linking N before B in A, B
    // gives N the neighbours A and B; in an empty list N becomes both head and tail.
    node->prev = x != nullptr ? x->prev : list->tail;
    if (node->prev != nullptr)
        node->prev->next = node;
    else
        list->head = node;
    if (x != nullptr)
        x->prev = node;
    else
        list->tail = node;
    list->nelm++;
}

list_elm_p list_new_node(void *data)
{
    list_elm_p node = list_alloc_node();

    if (node != nullptr) {
        node->next = nullptr;
        node->prev = nullptr;
        node->data = data;
    }
    return node;
}

} // namespace

extern "C" list_elm_p list_alloc_node(void)
{
    list_elm_p node;

    qor_mutex_enter(&lst_node.ulst_mtx);
    if (slist_is_empty(&lst_node.ulst_head)) {
        // Allocates a pair: the first node goes to the caller and the second to the pool. The
        // second does not start an allocation, so nodes cannot be freed one by one and go back to
        // the pool instead.
        node = static_cast<list_elm_p>(qor_alloc(2 * sizeof(list_elm_t), 0, 0));
        if (node != nullptr) {
            slist_add_back(&lst_node.ulst_head, pool_link(&node[1]));
            lst_node.ulst_cnt++;
        }
    } else {
        node = reinterpret_cast<list_elm_p>(slist_rm_front(&lst_node.ulst_head));
        lst_node.ulst_cnt--;
    }
    qor_mutex_exit(&lst_node.ulst_mtx);
    return node;
}

extern "C" void list_free_node(list_elm_p node)
{
    // The node must already be out of its list. The links are cleared before it joins the pool,
    // because free nodes are chained through next and clearing it later would cut that chain.
    node->next = nullptr;
    node->prev = nullptr;
    qor_mutex_enter(&lst_node.ulst_mtx);
    slist_add_back(&lst_node.ulst_head, pool_link(node));
    lst_node.ulst_cnt++;
    qor_mutex_exit(&lst_node.ulst_mtx);
}

extern "C" void list_init(list_t *list)
{
    list_init_sorted(list, nullptr);
}

extern "C" void list_init_sorted(list_t *list, int (*sort_fn)(list_elm_p a, list_elm_p b))
{
    list_setup_pool();
    // Nodes already in the list are forgotten, not returned to the pool, so a filled list must be
    // emptied first.
    list->head = nullptr;
    list->tail = nullptr;
    list->sort_fn = sort_fn;
    list->nelm = 0;
}

extern "C" list_elm_p list_add_sorted(list_t *list, void *data)
{
    QOR_ASSERT(list->sort_fn);
    list_elm_p node = list_new_node(data);
    if (node == nullptr)
        return nullptr;

    list_elm_p x = list->head;
    // Stops at the first element that does not sort before the new one, so an equal element lands
    // ahead of those already there. sort_fn receives nodes, not data pointers.
    while (x != nullptr && list->sort_fn(node, x) > 0)
        x = x->next;
    list_link_before(list, node, x);
    return node;
}

extern "C" list_elm_p list_add_back(list_t *list, void *data)
{
    // A list with a sort function keeps its order, whichever end the caller asked for.
    if (list->sort_fn != nullptr)
        return list_add_sorted(list, data);
    list_elm_p node = list_new_node(data);
    if (node != nullptr)
        list_link_before(list, node, nullptr);
    return node;
}

extern "C" list_elm_p list_add_front(list_t *list, void *data)
{
    if (list->sort_fn != nullptr)
        return list_add_sorted(list, data);
    list_elm_p node = list_new_node(data);
    if (node != nullptr)
        list_link_before(list, node, list->head);
    return node;
}

extern "C" void *list_rm_elm(list_t *list, list_elm_p cookie)
{
    // Lets list_rm_front on an empty list and list_rm_matching without a match simply return NULL.
    // Any other cookie must be a node of this very list, since its head, tail and count are
    // adjusted.
    if (cookie == nullptr)
        return nullptr;
    list_unlink(list, cookie);
    // Read before the node returns to the pool, where another thread may take it at once.
    void *data = cookie->data;
    cookie->data = nullptr;
    list_free_node(cookie);
    return data;
}

extern "C" void *list_rm_front(list_t *list)
{
    return list_rm_elm(list, list->head);
}

extern "C" void *list_peek_front(list_t *list)
{
    return list->head != nullptr ? list->head->data : nullptr;
}

extern "C" int list_default_compare(void *a, void *b)
{
    // Compares the pointers themselves, not what they point to; as with any cmp here, 0 means a
    // match.
    return a == b ? 0 : 1;
}

static list_elm_p list_find_node(list_t *list, void *data, int (*cmp)(void *d, void *data))
{
    if (cmp == nullptr)
        cmp = list_default_compare;
    for (list_elm_p x = list->head; x != nullptr; x = x->next) {
        if (cmp(x->data, data) == 0)
            return x;
    }
    return nullptr;
}

extern "C" void *list_find(list_t *list, void *data, int (*cmp)(void *d, void *data))
{
    list_elm_p x = list_find_node(list, data, cmp);

    // NULL can mean either no match or a matching element whose data is NULL.
    return x != nullptr ? x->data : nullptr;
}

extern "C" void *list_rm_matching(list_t *list, void *data, int (*cmp)(void *d, void *data))
{
    return list_rm_elm(list, list_find_node(list, data, cmp));
}

extern "C" void list_join(list_t *root, list_t *old)
{
    // Moves the nodes by relinking, without allocation. They go to the tail of root as they stand,
    // even if root has a sort function, and old ends up empty but usable. The two lists must be
    // different.
    if (old->head != nullptr) {
        old->head->prev = root->tail;
        if (root->tail != nullptr)
            root->tail->next = old->head;
        else
            root->head = old->head;
        root->tail = old->tail;
        root->nelm += old->nelm;
    }
    old->head = nullptr;
    old->tail = nullptr;
    old->nelm = 0;
}

extern "C" qor_i32 list_wrap_index(list_t *list, qor_i32 index)
{
    // Negative indexes count from the end: with 5 elements, -1 becomes 4, while -6 becomes -1,
    // which the lookup rejects.
    return index < 0 ? index + list->nelm : index;
}

extern "C" list_elm_p list_get_element_by_index(list_t *list, qor_i32 index)
{
    qor_i32 i = list_wrap_index(list, index);

    if (i < 0 || i >= list->nelm)
        return nullptr;
    list_elm_p x;
    // Walks from the nearer end: with 5 elements, index 1 is one step from the head and index 3
    // one step from the tail.
    if (i < list->nelm / 2) {
        x = list->head;
        while (i-- > 0)
            x = x->next;
    } else {
        x = list->tail;
        for (qor_i32 n = list->nelm - 1; n > i; n--)
            x = x->prev;
    }
    return x;
}

extern "C" void list_free(list_t *list, size_t freedata)
{
    list_elm_p x = list->head;

    while (x != nullptr) {
        // Saved first, because list_free_node clears the link.
        list_elm_p next = x->next;
        // freedata is both switch and size: 0 leaves the data alone, any other value is the size
        // of each element to free.
        if (freedata != 0 && x->data != nullptr)
            qor_free(x->data, freedata);
        x->data = nullptr;
        list_free_node(x);
        x = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->nelm = 0;
}

extern "C" void list_destroy(list_t *list, size_t element_size, destructor_t element_destructor)
{
    // Every destructor runs before any data is freed, and it is also called for elements whose
    // data is NULL.
    if (element_destructor != nullptr) {
        for (list_elm_p x = list->head; x != nullptr; x = x->next)
            element_destructor(x->data);
    }
    list_free(list, element_size);
}

extern "C" void list_remove_elements(list_t *list, filter_t filter, void *filter_argument,
                                     size_t element_size, destructor_t element_destructor)
{
    /* Move the matching nodes themselves onto a temporary list, so that
     * removal needs no allocation, then dispose of them in order. */
    list_t removed;
    list_init(&removed);

    list_elm_p x = list->head;
    while (x != nullptr) {
        list_elm_p next = x->next;
        // A null filter removes every element. The filter sees the whole list before the first
        // destructor runs.
        if (filter == nullptr || filter(x->data, filter_argument)) {
            list_unlink(list, x);
            list_link_before(&removed, x, nullptr);
        }
        x = next;
    }
    list_destroy(&removed, element_size, element_destructor);
}

extern "C" list_t *list_slice(list_t *list, size_t element_size, qor_i32 start, qor_i32 end, qor_i32 stride,
                              list_t *out)
{
    if (out == nullptr) {
        out = static_cast<list_t *>(qor_alloc_if_null(nullptr, sizeof(list_t)));
        if (out == nullptr)
            return nullptr;
        list_init(out);
    }

    list_elm_p from = list_get_element_by_index(list, start);
    list_elm_p to = list_get_element_by_index(list, end);
    // An index out of range adds nothing and returns the output list as it is.
    if (from == nullptr || to == nullptr)
        return out;

    // Both ends are included and their order sets the direction. For a, b, c, d, e with stride 2,
    // 0 to -1 gives a, c, e and -1 to 0 gives e, c, a.
    bool forwards = list_wrap_index(list, start) < list_wrap_index(list, end);
    // Avoids a remainder by zero. The sign of a stride has no effect on which elements are picked.
    if (stride == 0)
        stride = 1;

    qor_i32 count = 0;
    for (list_elm_p x = from;; x = forwards ? x->next : x->prev, count++) {
        if (count % stride == 0) {
            void *data = x->data;
            // With a size the output gets its own copies; with 0 it shares the data pointers. A
            // failed copy is skipped, so the result can be shorter than asked.
            if (element_size != 0)
                data = qor_alloc_and_copy(nullptr, x->data, element_size);
            if (data != nullptr || element_size == 0) {
                // A copy that found no node would otherwise be lost.
                if (list_add_back(out, data) == nullptr && element_size != 0)
                    qor_free(data, element_size);
            }
        }
        if (x == to)
            break;
    }
    return out;
}

extern "C" void *list_to_array(list_t *list, size_t element_size, void *out)
{
    if (list->nelm == 0)
        return nullptr;

    // With size 0 the array holds the data pointers themselves instead of copied contents.
    size_t slot = element_size != 0 ? element_size : sizeof(void *);
    char *array = static_cast<char *>(qor_alloc_and_set(out, 0, static_cast<size_t>(list->nelm) * slot));
    if (array == nullptr)
        return nullptr;

    size_t i = 0;
    for (list_elm_p x = list->head; x != nullptr; x = x->next, i++) {
        // The slot stays zero and the index still advances, so array positions match list
        // positions.
        if (x->data == nullptr)
            continue;
        if (element_size != 0)
            std::memcpy(array + i * slot, x->data, element_size);
        else
            std::memcpy(array + i * slot, &x->data, sizeof(void *));
    }
    return array;
}

extern "C" void list_visit_elements(list_t *list, visitor_t visitor, void *visitor_argument)
{
    // The next link is read after the visitor returns, so a visitor must not remove the element it
    // is given.
    for (list_elm_p x = list->head; x != nullptr; x = x->next)
        visitor(x->data, visitor_argument);
}
