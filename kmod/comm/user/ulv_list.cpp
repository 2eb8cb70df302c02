/*
 * Intrusive list links: circular doubly linked lists, singly linked lists
 * with head and tail, and bare NULL-terminated chains.  Nothing allocates;
 * link-integrity violations are assertion failures.
 */
#include "ulv_list.h"

#include "qor_print.h"

/* ---- doubly linked lists ---- */

extern "C" void dlist_init(ulv_dlist_t *d)
{
    // An empty list and an unlinked element both point at themselves, so linking and unlinking
    // need no null checks.
    d->next = d;
    d->prev = d;
}

extern "C" int dlist_empty(ulv_dlist_t *d)
{
    return d->next == d;
}

// d can be the list head or a linked element: e goes right after it. d->next must be overwritten
// last, because until then it is the only way to the old neighbour.
extern "C" void dlist_add_front(ulv_dlist_t *d, ulv_dlist_t *e)
{
    e->next = d->next;
    e->prev = d;
    d->next->prev = e;
    d->next = e;
}

// Inserting after d->prev places e just before d: at the end when d is the head, or in front of an
// element, which dlist_add_sorted relies on.
extern "C" void dlist_add_back(ulv_dlist_t *d, ulv_dlist_t *e)
{
    dlist_add_front(d->prev, e);
}

extern "C" void dlist_rm(ulv_dlist_t *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    // Self-linked afterwards, so a second dlist_rm changes nothing and dlist_empty on the element
    // tells that it is unlinked.
    dlist_init(e);
}

extern "C" ulv_dlist_t *dlist_peek_front(ulv_dlist_t *d)
{
    if (d == nullptr || dlist_empty(d))
        return nullptr;
    return d->next;
}

extern "C" ulv_dlist_t *dlist_rm_front(ulv_dlist_t *d)
{
    ulv_dlist_t *e = dlist_peek_front(d);

    if (e != nullptr)
        dlist_rm(e);
    return e;
}

// Moves the elements of list behind root's last one in constant time and leaves list empty. With
// root 1, 2 and list 3, 4, element 3 follows 2 and 4 closes the ring at root.
extern "C" void dlist_join(ulv_dlist_t *root, ulv_dlist_t *list)
{
    if (dlist_empty(list))
        return;
    ulv_dlist_t *first = list->next;
    ulv_dlist_t *last = list->prev;

    first->prev = root->prev;
    root->prev->next = first;
    last->next = root;
    root->prev = last;
    dlist_init(list);
}

extern "C" void dlist_split(ulv_dlist_t *hdr, ulv_dlist_t *ptr, ulv_dlist_t *res)
{
    if (ptr->next == ptr)
        return;
    if (ptr == hdr) {
        dlist_join(hdr, res);
        return;
    }
    // The elements from ptr to the end move to res, whose old links are overwritten. Splitting 1,
    // 2, 3 at 2 leaves hdr with 1 and gives res 2, 3. If ptr was first, before is hdr itself and
    // hdr ends up empty.
    ulv_dlist_t *before = ptr->prev;
    ulv_dlist_t *last = hdr->prev;

    res->next = ptr;
    ptr->prev = res;
    res->prev = last;
    last->next = res;
    before->next = hdr;
    hdr->prev = before;
}

// The list must already be sorted by cmp_fn. A new largest element is appended after one
// comparison; otherwise e goes before the first element not less than it. Adding 3 to 1, 3, 5: the
// tail 5 is not less, 1 is passed, and the new 3 lands before the old one.
extern "C" void dlist_add_sorted(ulv_dlist_t *list, ulv_dlist_t *e,
                                 int (*cmp_fn)(ulv_dlist_t *a, ulv_dlist_t *b))
{
    if (dlist_empty(list)) {
        dlist_add_front(list, e);
        return;
    }
    if (cmp_fn(list->prev, e) < 0) {
        dlist_add_back(list, e);
        return;
    }
    for (ulv_dlist_t *x = list->next; x != list; x = x->next) {
        if (cmp_fn(e, x) <= 0) {
            dlist_add_back(x, e);
            return;
        }
    }
    // Reached only if the tail was not less than e and yet no element stopped the walk, which a
    // consistent cmp_fn rules out.
    qor_panic("dlist_add_sorted: corrupt or non-sorted list?\n");
}

// Here a result of 0 selects the element, the opposite of hash_move_elm_from_list.
extern "C" void dlist_move_elm(ulv_dlist_t *old, ulv_dlist_t *newlst,
                               int (*cmp_func)(ulv_dlist_t *e, void *arg), void *arg)
{
    ulv_dlist_t *e = old->next;

    while (e != old) {
        ulv_dlist_t *next = e->next;
        if (cmp_func(e, arg) == 0) {
            dlist_rm(e);
            dlist_add_back(newlst, e);
        }
        e = next;
    }
}

// For use inside a loop that steps with next: *ptr is set back to the predecessor, so the loop's
// own step reaches the element after the removed one.
extern "C" ulv_dlist_t *dlist_rm_for_each_loop(ulv_dlist_t **ptr)
{
    ulv_dlist_t *curr = *ptr;
    ulv_dlist_t *prev = curr->prev;

    QOR_ASSERT(prev->next == curr);
    dlist_rm(curr);
    QOR_ASSERT(prev->next != curr);
    *ptr = prev;
    return curr;
}

extern "C" void dlist_print(ulv_dlist_t *d)
{
    for (ulv_dlist_t *e = d->next; e != d; e = e->next)
        qor_cprint("%p (%p,%p) ->", static_cast<void *>(e), static_cast<void *>(e->next),
                   static_cast<void *>(e->prev));
    qor_cprint("\n");
}

/* ---- singly linked lists with root ---- */

extern "C" void slist_init(ulv_slist_root_t *root)
{
    // In an empty list both ends are null; slist_add_back tests only tail, so removals must clear
    // it along with head.
    root->head = nullptr;
    root->tail = nullptr;
}

extern "C" int slist_is_empty(ulv_slist_root_t *root)
{
    return root->head == nullptr;
}

extern "C" void slist_add_front(ulv_slist_root_t *root, ulv_slist_t *e)
{
    e->next = root->head;
    if (root->head == nullptr)
        root->tail = e;
    root->head = e;
}

extern "C" void slist_add_back(ulv_slist_root_t *root, ulv_slist_t *e)
{
    e->next = nullptr;
    if (root->tail == nullptr)
        root->head = e;
    else
        root->tail->next = e;
    root->tail = e;
}

extern "C" ulv_slist_t *slist_rm_front(ulv_slist_root_t *root)
{
    ulv_slist_t *e = root->head;

    if (e == nullptr)
        return nullptr;
    root->head = e->next;
    if (root->head == nullptr)
        root->tail = nullptr;
    e->next = nullptr;
    return e;
}

/* Unlink e, whose predecessor is prev (NULL for the head). */
static void slist_unlink(ulv_slist_root_t *root, ulv_slist_t *prev, ulv_slist_t *e)
{
    if (prev == nullptr)
        root->head = e->next;
    else
        prev->next = e->next;
    // If the last element goes, tail falls back to prev, which is null when e was the only
    // element.
    if (root->tail == e)
        root->tail = prev;
    e->next = nullptr;
}

// Returns e whether or not it was in the list, so the result does not tell if anything was
// removed.
extern "C" ulv_slist_t *slist_rm(ulv_slist_root_t *root, ulv_slist_t *e)
{
    ulv_slist_t *prev = nullptr;

    for (ulv_slist_t *x = root->head; x != nullptr; prev = x, x = x->next) {
        if (x == e) {
            slist_unlink(root, prev, e);
            break;
        }
    }
    return e;
}

extern "C" ulv_slist_t *slist_find_matching(ulv_slist_root_t *root, int (*compare)(ulv_slist_t *e, void *arg),
                                            void *arg)
{
    for (ulv_slist_t *x = root->head; x != nullptr; x = x->next) {
        if (compare(x, arg) != 0)
            return x;
    }
    return nullptr;
}

extern "C" ulv_slist_t *slist_rm_matching(ulv_slist_root_t *root, int (*compare)(ulv_slist_t *e, void *arg),
                                          void *arg)
{
    ulv_slist_t *prev = nullptr;

    for (ulv_slist_t *x = root->head; x != nullptr; prev = x, x = x->next) {
        if (compare(x, arg) != 0) {
            slist_unlink(root, prev, x);
            return x;
        }
    }
    return nullptr;
}

extern "C" int slist_move_elm(ulv_slist_root_t *root, ulv_slist_root_t *nlst,
                              int (*sel_fn)(ulv_slist_t *e, void *arg), void *arg)
{
    ulv_slist_t *prev = nullptr;
    ulv_slist_t *x = root->head;
    int moved = 0;

    while (x != nullptr) {
        ulv_slist_t *next = x->next;
        // Only a result of exactly 1 moves the element; other nonzero values leave it in root.
        if (sel_fn(x, arg) == 1) {
            slist_unlink(root, prev, x);
            slist_add_back(nlst, x);
            moved++;
        } else {
            prev = x;
        }
        x = next;
    }
    return moved;
}

extern "C" void slist_join(ulv_slist_root_t *root, ulv_slist_root_t *old)
{
    if (old->head == nullptr)
        return;
    if (root->tail == nullptr)
        root->head = old->head;
    else
        root->tail->next = old->head;
    root->tail = old->tail;
    slist_init(old);
}

// An element equal to the tail goes after it; otherwise e goes before the first element not less
// than it. Adding 2 to 1, 2 puts the new 2 last; adding 2 to 1, 2, 5 puts it before the old 2.
extern "C" void slist_add_sorted(ulv_slist_root_t *root, ulv_slist_t *e,
                                 int (*cmp_fn)(ulv_slist_t *a, ulv_slist_t *b))
{
    if (root->head == nullptr) {
        e->next = nullptr;
        root->head = e;
        root->tail = e;
        return;
    }
    if (cmp_fn(root->tail, e) <= 0) {
        slist_add_back(root, e);
        return;
    }
    ulv_slist_t *prev = nullptr;
    for (ulv_slist_t *x = root->head; x != nullptr; prev = x, x = x->next) {
        if (cmp_fn(e, x) <= 0) {
            e->next = x;
            if (prev == nullptr)
                root->head = e;
            else
                prev->next = e;
            return;
        }
    }
    /* Nothing sorted after e although the tail did: append after the last. */
    slist_add_back(root, e);
}

// Unlinks *curr and sets it back, so that the caller's step to next reaches the following element.
// *prev must be the predecessor unless *curr is the head.
extern "C" ulv_slist_t *slist_rm_iter(ulv_slist_root_t *root, ulv_slist_t **curr, ulv_slist_t **prev)
{
    ulv_slist_t *res = *curr;

    if (res == root->head) {
        root->head = res->next;
        if (root->head == nullptr)
            root->tail = nullptr;
        res->next = nullptr;
        *prev = nullptr;
        /* The root's head field stands in for the next link. */
        *curr = reinterpret_cast<ulv_slist_t *>(root);
        return res;
    }
    QOR_ASSERT((*prev)->next == res);
    (*prev)->next = res->next;
    if (root->tail == res)
        root->tail = *prev;
    res->next = nullptr;
    *curr = *prev;
    return res;
}

/* ---- bare chains ---- */

extern "C" void elist_init(link_ptr_t *head)
{
    head->next = nullptr;
}

extern "C" int elist_is_empty(link_ptr_t *head)
{
    return head->next == nullptr;
}

extern "C" void elist_add_front(link_ptr_t *head, link_ptr_t *e)
{
    e->next = head->next;
    head->next = e;
}

extern "C" link_ptr_t *elist_rm_front(link_ptr_t *head)
{
    link_ptr_t *e = head->next;

    if (e != nullptr) {
        head->next = e->next;
        e->next = nullptr;
    }
    return e;
}

extern "C" link_ptr_t *elist_rm(link_ptr_t *head, link_ptr_t *e,
                                int (*cmp_func)(link_ptr_t *l, link_ptr_t *e))
{
    // prev starts at head, itself a link, so removing the first element needs no special case. At
    // most one element goes, the first match.
    for (link_ptr_t *prev = head, *l = head->next; l != nullptr; prev = l, l = l->next) {
        if (cmp_func(l, e) == 0) {
            prev->next = l->next;
            l->next = nullptr;
            return l;
        }
    }
    return nullptr;
}
