/*
 * Keeps message bytes in doubly linked chains of nodes, where a node is a window (base, read_pos,
 * write_pos) onto a reference-counted data block that several nodes may share. Reading moves
 * read_pos forward and writing moves write_pos, so the bytes between the two are still to be read.
 * Duplicating shares blocks that own their bytes and copies borrowed ones, while cloning copies
 * the readable bytes. Nodes and blocks remember their allocator, and their storage goes back there
 * with its size. The functions take no lock themselves, so threads that share a chain must arrange
 * their own.
 */
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/result.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/platform/util/h/allocator.h"
#include "common/platform/util/h/platform_util.h"

namespace kpl {

namespace {

i8_allocator_it* pick(i8_allocator_it* a) { return a != nullptr ? a : kpl_allocator_t::instance(); }

void* take_storage(i8_allocator_it* a, uint32_t size) { return a != nullptr ? a->allocate(size) : nullptr; }

void give_storage(i8_allocator_it* a, void* p, uint32_t size) {
    if (a != nullptr && p != nullptr) a->free(static_cast<char*>(p), size);
}

msg_db_t* alloc_node(i8_allocator_it* a) {
    void* mem = take_storage(a, sizeof(msg_db_t));
    if (mem == nullptr) return nullptr;
    // The empty braces matter: duplicate_node and clone_node do not set prev and next themselves.
    auto* n = new (mem) msg_db_t{};
    n->allocator = a;
    return n;
}

// With three null positions a node without a block has nothing to read, so the chain walks pass
// over it.
void set_empty_positions(msg_db_t* n) { n->read_pos = n->write_pos = n->base = nullptr; }

msg_db_t* last_of(msg_db_t* chain) {
    while (chain != nullptr && chain->next != nullptr) chain = chain->next;
    return chain;
}

// Walks `len` readable bytes that start `offset` bytes into the chain and
// hands each contiguous piece to fn; answers the number of bytes visited.
template <class Node, class F>
uint32_t walk_range(Node* chain, uint32_t offset, uint32_t len, F fn) {
    Node* n = chain;
    // Empty nodes are passed here too, as 0 >= 0 holds. With nodes of 4, 0 and 6 bytes and offset
    // 5, the first leaves offset 1, the second changes nothing, and the visit starts at byte 1 of
    // the third.
    while (n != nullptr && offset >= n->readable()) {
        offset -= n->readable();
        n = n->next;
    }
    uint32_t done = 0;
    for (; n != nullptr && done < len; n = n->next) {
        uint32_t avail = n->readable() - offset;
        uint32_t take = std::min(avail, len - done);
        if (take > 0) fn(n->read_pos + offset, take);
        done += take;
        // The offset applies to the first visited node alone.
        offset = 0;
    }
    return done;
}

// Links the chain `other` between `before` and `after` (either may be null).
void link_between(msg_db_t* before, msg_db_t* other, msg_db_t* after) {
    // The chain to insert must start at its own head: its prev is overwritten below, and a former
    // predecessor would keep pointing at it.
    msg_db_t* tail = last_of(other);
    other->prev = before;
    if (before != nullptr) before->next = other;
    tail->next = after;
    if (after != nullptr) after->prev = tail;
}

}  // namespace

// ------------------------------------------------------------ data block ---

data_block_t* data_block_t::new_instance(uint32_t capacity, const void* data, uint32_t used, uint32_t flags,
                                         i8_allocator_it* allocator) {
    // Given bytes are adopted, not copied. Unless flag_borrowed is set, the block later frees them
    // through this allocator as capacity bytes, so they must have been allocated that way. When
    // null is answered they still belong to the caller.
    i8_allocator_it* a = pick(allocator);
    void* mem = take_storage(a, sizeof(data_block_t));
    if (mem == nullptr) return nullptr;
    uint8_t* bytes = nullptr;
    uint32_t free_mark = capacity;
    if (data != nullptr) {
        bytes = static_cast<uint8_t*>(const_cast<void*>(data));
        // The mark counts the unused bytes at the end: capacity 64 with 10 used gives 54. A used
        // count above the capacity is cut, so the result is 0 and does not wrap.
        free_mark = capacity - std::min(used, capacity);
    } else {
        // Fresh bytes always belong to the block, whatever the flags say.
        flags &= ~flag_borrowed;
        if (capacity > 0) bytes = static_cast<uint8_t*>(take_storage(a, capacity));
        // Failing to get the bytes still yields a block, with capacity 0, so a caller that needs
        // room must check the capacity as well as the pointer.
        if (bytes == nullptr) capacity = free_mark = 0;
    }
    return new (mem) data_block_t(capacity, bytes, free_mark, flags, a);
}

data_block_t::~data_block_t() {
    // Only the ownership bit decides: other flag bits never make borrowed
    // bytes ours to free.
    if (!borrowed() && data_ != nullptr) give_storage(allocator_, data_, capacity_);
}

void data_block_t::on_final_release() {
    // Copied first because the field may not be read once the destructor has run. Placement new
    // built the block, so destroying it and returning its storage are separate steps.
    i8_allocator_it* a = allocator_;
    this->~data_block_t();
    give_storage(a, this, sizeof(data_block_t));
}

// The copy owns its bytes even if the source borrowed them. With empty set the bytes are left
// unfilled although the mark is taken over, so the caller must fill them. A failed byte allocation
// shows as capacity 0, not as null.
data_block_t* data_block_t::clone(bool empty) const {
    void* mem = take_storage(allocator_, sizeof(data_block_t));
    if (mem == nullptr) return nullptr;
    uint32_t cap = capacity_;
    uint32_t mark = free_mark_;
    uint8_t* bytes = cap > 0 ? static_cast<uint8_t*>(take_storage(allocator_, cap)) : nullptr;
    if (bytes == nullptr) {
        cap = 0;
        mark = 0;
    } else if (!empty) {
        std::memcpy(bytes, data_, cap - mark);
    }
    return new (mem) data_block_t(cap, bytes, mark, flags_ & ~flag_borrowed, allocator_);
}

// ------------------------------------------------------------- creation ---

uint32_t msg_db_t::free_space() const {
    if (block == nullptr) return 0;
    // Bytes already read are not counted as room until reset: with capacity 100, 60 written and 20
    // read, 40 are free.
    return block->capacity() - static_cast<uint32_t>(write_pos - base);
}

// Null means that the node itself could not be had. The block may still be missing or have
// capacity 0, which is why compact checks both before it copies.
msg_db_t* msg_db_t::new_instance(uint32_t capacity, const void* data, uint32_t used, uint32_t flags,
                                 i8_allocator_it* allocator) {
    i8_allocator_it* a = pick(allocator);
    msg_db_t* n = alloc_node(a);
    if (n == nullptr) return nullptr;
    init(n, capacity, data, used, flags, a);
    return n;
}

void msg_db_t::init(msg_db_t* node, uint32_t capacity, const void* data, uint32_t used, uint32_t flags,
                    i8_allocator_it* allocator) {
    node->prev = node->next = nullptr;
    // Without given data the block allocates its own bytes, so the borrowed bit must go; otherwise
    // duplicate_node would copy where it can share.
    node->flags = data != nullptr ? flags : (flags & ~flag_borrowed);
    node->block = data_block_t::new_instance(capacity, data, used, node->flags, allocator);
    if (node->block == nullptr) {
        set_empty_positions(node);
        return;
    }
    // A new block starts without a reference. This one is the node's, and drop_block gives it
    // back.
    node->block->add_ref();
    rewind_to_block(node);
}

msg_db_t* msg_db_t::new_node(data_block_t* block) {
    i8_allocator_it* a = block != nullptr ? block->allocator() : pick(nullptr);
    msg_db_t* n = alloc_node(a);
    if (n == nullptr) return nullptr;
    init_from_block(n, block);
    return n;
}

// The node takes a reference of its own; one held by the caller stays the caller's to release, as
// in inverted_copy.
void msg_db_t::init_from_block(msg_db_t* node, data_block_t* block) {
    node->prev = node->next = nullptr;
    node->block = block;
    if (block == nullptr) {
        node->flags = 0;
        set_empty_positions(node);
        return;
    }
    block->add_ref();
    node->flags = block->flags();
    rewind_to_block(node);
}

void msg_db_t::rewind_to_block(msg_db_t* node) {
    if (node->block == nullptr) {
        set_empty_positions(node);
        return;
    }
    node->base = node->read_pos = node->block->data();
    node->write_pos = node->base + node->block->valid_bytes();
}

// Clearing the pointer keeps a second call from releasing the same reference again.
void msg_db_t::drop_block(msg_db_t* node) {
    if (node->block != nullptr) {
        node->block->release();
        node->block = nullptr;
    }
}

// --------------------------------------------------------------- copies ---

namespace {

// Appends node n to the chain that head and tail describe.
void link_after(msg_db_t*& head, msg_db_t*& tail, msg_db_t* n) {
    if (tail == nullptr) {
        head = n;
    } else {
        tail->next = n;
        n->prev = tail;
    }
    tail = n;
}

}  // namespace

// Copies a chain node by node with copy_node; on a failed node releases what
// was built and answers null.
msg_db_t* msg_db_t::copy_chain(const msg_db_t* chain, msg_db_t* (*copy_node)(const msg_db_t*)) {
    msg_db_t* head = nullptr;
    msg_db_t* tail = nullptr;
    for (const msg_db_t* s = chain; s != nullptr; s = s->next) {
        msg_db_t* n = copy_node(s);
        if (n == nullptr) {
            release(head);
            return nullptr;
        }
        link_after(head, tail, n);
    }
    return head;
}

msg_db_t* msg_db_t::duplicate_node(const msg_db_t* src) {
    msg_db_t* n = alloc_node(src->allocator);
    if (n == nullptr) return nullptr;
    if (src->block == nullptr) {
        n->flags = src->flags;
        set_empty_positions(n);
        return n;
    }
    // Owned bytes are shared. The copy has its own positions, so reading one does not move the
    // other, but a change to the bytes shows in both.
    if ((src->flags & flag_borrowed) == 0) {
        n->block = src->block;
        n->block->add_ref();
        n->base = src->base;
        n->read_pos = src->read_pos;
        n->write_pos = src->write_pos;
        n->flags = src->flags;
        return n;
    }
    // Borrowed bytes: take a private copy now.
    data_block_t* b = src->block->clone(true);
    // Counted from base, not from read_pos, so that bytes already consumed can still be unread in
    // the copy. The clone may come back with capacity 0, hence the size check.
    uint32_t upto = static_cast<uint32_t>(src->write_pos - src->base);
    if (b == nullptr || b->capacity() < upto) {
        if (b != nullptr) {
            // The block has no reference yet; adding one and dropping it is what makes it free
            // itself.
            b->add_ref();
            b->release();
        }
        give_storage(n->allocator, n, sizeof(msg_db_t));
        return nullptr;
    }
    b->add_ref();
    n->block = b;
    n->base = b->data();
    n->read_pos = n->base + (src->read_pos - src->base);
    n->write_pos = n->base + upto;
    if (upto > 0) std::memcpy(n->base, src->base, upto);
    n->flags = src->flags & ~flag_borrowed;
    return n;
}

msg_db_t* msg_db_t::duplicate(const msg_db_t* chain) { return copy_chain(chain, duplicate_node); }

// Copies just the unread bytes and moves them to the front: with capacity 100, 60 written and 20
// read, the copy holds 40 and has 60 free. A node without a block makes this fail, and the whole
// clone with it, unlike duplicate.
msg_db_t* msg_db_t::clone_node(const msg_db_t* src) {
    msg_db_t* n = alloc_node(src->allocator);
    if (n == nullptr) return nullptr;
    uint32_t len = src->readable();
    data_block_t* b = src->block != nullptr ? src->block->clone(true) : nullptr;
    if (b == nullptr || b->capacity() < len) {
        if (b != nullptr) {
            b->add_ref();
            b->release();
        }
        give_storage(n->allocator, n, sizeof(msg_db_t));
        return nullptr;
    }
    b->add_ref();
    n->block = b;
    n->base = n->read_pos = b->data();
    n->write_pos = n->base + len;
    if (len > 0) std::memcpy(n->base, src->read_pos, len);
    n->flags = (src->flags & flag_borrowed) ? (src->flags & ~flag_borrowed) : b->flags();
    return n;
}

msg_db_t* msg_db_t::clone(const msg_db_t* chain) { return copy_chain(chain, clone_node); }

msg_db_t* msg_db_t::compact(const msg_db_t* chain) {
    uint32_t total = length(chain);
    // If the first node already holds all the bytes there is nothing to merge. The duplicate keeps
    // any empty nodes behind it, so the answer may still have more than one node.
    if (chain != nullptr && chain->readable() == total) return duplicate(chain);
    // A null chain also gets here, with total 0, and yields an empty node.
    msg_db_t* n = new_instance(total, nullptr, 0, 0, nullptr);
    if (n == nullptr) return nullptr;
    if (n->block == nullptr || n->block->capacity() < total) {
        release(n);
        return nullptr;
    }
    for (const msg_db_t* s = chain; s != nullptr; s = s->next) {
        uint32_t k = s->readable();
        if (k > 0) std::memcpy(n->write_pos, s->read_pos, k);
        n->write_pos += k;
    }
    return n;
}

msg_db_t* msg_db_t::split(msg_db_t* chain, uint32_t n) {
    // Asking for more than the chain holds takes nothing and moves no position.
    if (n == 0 || length(chain) < n) return nullptr;
    msg_db_t* head = nullptr;
    msg_db_t* tail = nullptr;
    uint32_t remaining = n;
    for (msg_db_t* s = chain; s != nullptr && remaining > 0; s = s->next) {
        msg_db_t* d = duplicate_node(s);
        if (d == nullptr) {
            release(head);
            return nullptr;
        }
        // Taking 5 from nodes of 3 and 4 bytes: the first goes over whole and stays in the source
        // chain as an empty node, leaving 2 to take. The duplicate of the second keeps its first 2
        // bytes, and the source goes on with the other 2.
        uint32_t k = s->readable();
        if (remaining >= k) {
            s->read_pos = s->write_pos;
            remaining -= k;
        } else {
            d->write_pos = d->read_pos + remaining;
            s->read_pos += remaining;
            remaining = 0;
        }
        link_after(head, tail, d);
    }
    return head;
}

msg_db_t* msg_db_t::inverted_copy(const msg_db_t* chain) {
    if (chain == nullptr) return nullptr;
    uint32_t total = length(chain);
    i8_allocator_it* a = chain->allocator;
    auto* bytes = static_cast<uint8_t*>(take_storage(a, total));
    if (bytes == nullptr) return nullptr;
    uint8_t* p = bytes;
    for (const msg_db_t* s = chain; s != nullptr; s = s->next)
        for (const uint8_t* q = s->read_pos; q < s->write_pos; ++q) *p++ = static_cast<uint8_t>(~*q);
    // The block owns the bytes from here on.
    data_block_t* b = data_block_t::new_instance(total, bytes, total, 0, a);
    // Without a block nothing else would free the bytes.
    if (b == nullptr) {
        give_storage(a, bytes, total);
        return nullptr;
    }
    // This reference holds the block while new_node runs. If new_node fails, the release below is
    // the last one and frees the block together with its bytes.
    b->add_ref();
    msg_db_t* n = new_node(b);
    b->release();
    return n;
}

// Works in place, so nodes elsewhere that share these blocks see the inverted bytes too.
msg_db_t* msg_db_t::invert(msg_db_t* chain) {
    for (msg_db_t* s = chain; s != nullptr; s = s->next)
        for (uint8_t* q = s->read_pos; q < s->write_pos; ++q) *q = static_cast<uint8_t>(~*q);
    return chain;
}

// -------------------------------------------------------------- reading ---

int msg_db_t::read(msg_db_t* chain, void* dst, uint32_t len, uint32_t* out_copied, bool consume) {
    // A null dst is accepted when consuming; the bytes are then discarded.
    if (dst == nullptr && !consume) return rc::bad_argument;
    auto* out = static_cast<uint8_t*>(dst);
    uint32_t done = 0;
    msg_db_t* n = chain;
    for (; n != nullptr && done < len; n = n->next) {
        // Tested before the node is touched; a locked node behind the last byte needed is not
        // looked at. On this return out_copied is left unset.
        if (n->flags & flag_read_locked) return rc::wrong_state;
        uint32_t take = std::min(n->readable(), len - done);
        if (take > 0 && out != nullptr) std::memcpy(out + done, n->read_pos, take);
        if (consume) n->read_pos += take;
        done += take;
    }
    if (out_copied != nullptr) *out_copied = done;
    // A short read answers 11, yet the bytes that were there have been delivered.
    return done < len ? 11 : 0;
}

int msg_db_t::peek(const msg_db_t* chain, void* dst, uint32_t len, uint32_t offset) {
    if (len == 0 || dst == nullptr) return rc::bad_argument;
    uint32_t total = length(chain);
    // Testing the offset first keeps the unsigned subtraction from wrapping: with total 10 and
    // offset 12 the difference would be huge and pass as enough.
    if (total < offset || total - offset < len) return rc::bad_argument;
    auto* out = static_cast<uint8_t*>(dst);
    walk_range(chain, offset, len, [&out](const uint8_t* p, uint32_t k) {
        std::memcpy(out, p, k);
        out += k;
    });
    return 0;
}

// Overwrites bytes that are already readable and moves no position, so it cannot lengthen a chain.
// Length 0 succeeds here, whereas peek refuses it.
int msg_db_t::poke(msg_db_t* chain, const void* src, uint32_t len, uint32_t offset) {
    if (src == nullptr) return rc::bad_argument;
    uint32_t total = length(chain);
    if (total < offset || total - offset < len) return rc::bad_argument;
    const auto* in = static_cast<const uint8_t*>(src);
    walk_range(chain, offset, len, [&in](uint8_t* p, uint32_t k) {
        std::memcpy(p, in, k);
        in += k;
    });
    return 0;
}

// Asking for too much still consumes whatever is readable and then answers 8.
int msg_db_t::skip(msg_db_t* chain, uint32_t n) {
    for (msg_db_t* s = chain; s != nullptr && n > 0; s = s->next) {
        uint32_t take = std::min(s->readable(), n);
        s->read_pos += take;
        n -= take;
    }
    return n > 0 ? 8 : 0;
}

int msg_db_t::unread_byte(msg_db_t* chain) {
    if (chain == nullptr) return rc::exhausted;
    // With a first node read to its end and an untouched second one, the search starts at the
    // second, finds read_pos at base, steps back and returns the last byte of the first.
    msg_db_t* n = chain;
    while (n->readable() == 0 && n->next != nullptr) n = n->next;
    // Step back to the nearest node of this chain that has consumed something.
    while (n->read_pos == n->base) {
        // The given node is the limit even if it has a predecessor.
        if (n == chain || n->prev == nullptr) return rc::exhausted;
        n = n->prev;
    }
    if (n->read_pos == nullptr) return rc::exhausted;
    --n->read_pos;
    return 0;
}

msg_db_t* msg_db_t::gather(msg_db_t* chain, gather_entry_t* entries, uint32_t* in_out_count,
                           uint32_t* out_total) {
    // Without an array the limit is 0, so the loop stops at the first readable node and writes no
    // entry.
    uint32_t max = (in_out_count != nullptr && entries != nullptr) ? *in_out_count : 0;
    uint32_t filled = 0;
    uint32_t total = 0;
    msg_db_t* n = chain;
    for (; n != nullptr; n = n->next) {
        if (n->readable() == 0) continue;
        // The node answered is the first that did not fit, so a caller can gather again from
        // there; null means all was collected. Empty nodes are skipped before this test, so they
        // do not count as left over.
        if (filled == max) break;
        entries[filled].len = n->readable();
        entries[filled].buf = n->read_pos;
        total += n->readable();
        ++filled;
    }
    if (in_out_count != nullptr) *in_out_count = filled;
    if (out_total != nullptr) *out_total = total;
    return n;
}

// -------------------------------------------------------------- writing ---

int msg_db_t::write(msg_db_t* chain, const void* src, uint32_t len, uint32_t* out_written) {
    if (src == nullptr) return rc::bad_argument;
    const auto* in = static_cast<const uint8_t*>(src);
    uint32_t done = 0;
    for (msg_db_t* n = chain; n != nullptr && done < len; n = n->next) {
        if (n->flags & flag_write_locked) return rc::wrong_state;
        // The chain is not grown: the room behind write_pos is filled node by node, and a
        // shortfall answers 11, with out_written telling how much went in.
        uint32_t take = std::min(n->free_space(), len - done);
        if (take > 0) {
            std::memcpy(n->write_pos, in + done, take);
            n->write_pos += take;
            done += take;
        }
    }
    if (out_written != nullptr) *out_written = done;
    return done < len ? 11 : 0;
}

// For bytes the caller has put straight into the free space, in chain order: this makes them
// readable. It stops at the end of the room and answers 8 if some of n is left.
int msg_db_t::commit(msg_db_t* chain, uint32_t n) {
    for (msg_db_t* s = chain; s != nullptr && n > 0; s = s->next) {
        uint32_t take = std::min(s->free_space(), n);
        s->write_pos += take;
        n -= take;
    }
    return n > 0 ? 8 : 0;
}

void msg_db_t::reset(msg_db_t* chain) {
    for (msg_db_t* s = chain; s != nullptr; s = s->next) {
        // Moving read_pos back as well makes the full capacity writable again. The bytes are not
        // cleared, and a read lock stays set.
        s->read_pos = s->write_pos = s->base;
        s->flags &= ~flag_write_locked;
    }
}

// ------------------------------------------------------ chain structure ---

msg_db_t* msg_db_t::release(msg_db_t* node) {
    if (node == nullptr) return nullptr;
    // The nodes before this one live on, so their link is cut before this node and its successors
    // go.
    if (node->prev != nullptr) node->prev->next = nullptr;
    while (node != nullptr) {
        // Must be read before the node's storage is given back.
        msg_db_t* next = node->next;
        drop_block(node);
        give_storage(node->allocator, node, sizeof(msg_db_t));
        node = next;
    }
    return nullptr;
}

void msg_db_t::release_ptr(msg_db_t** p) {
    if (p != nullptr && *p != nullptr) {
        release(*p);
        *p = nullptr;
    }
}

msg_db_t* msg_db_t::release_node(msg_db_t* node) {
    if (node == nullptr) return nullptr;
    msg_db_t* prev = node->prev;
    msg_db_t* next = node->next;
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    // Clearing the links limits the release below to this node; otherwise it would free the rest
    // of the chain too.
    node->prev = node->next = nullptr;
    release(node);
    return next;
}

// The head may be among the released nodes, so callers must go on with the answer, which is null
// if no node was kept.
msg_db_t* msg_db_t::drop_empty(msg_db_t* chain) {
    msg_db_t* first = nullptr;
    msg_db_t* n = chain;
    while (n != nullptr) {
        if (n->readable() == 0) {
            n = release_node(n);
        } else {
            if (first == nullptr) first = n;
            n = n->next;
        }
    }
    return first;
}

void msg_db_t::drop_empty(msg_db_t** chain) {
    if (chain != nullptr) *chain = drop_empty(*chain);
}

int msg_db_t::append(msg_db_t* chain, msg_db_t* other) {
    if (other == nullptr || chain == nullptr) return rc::wrong_state;
    // Appending a node the chain already contains would close a ring, and walks that look for a
    // null next would not end.
    for (msg_db_t* s = chain; s != nullptr; s = s->next)
        if (s == other) return rc::bad_argument;
    link_between(last_of(chain), other, nullptr);
    return 0;
}

int msg_db_t::insert_after(msg_db_t* node, msg_db_t* other) {
    if (node == nullptr || other == nullptr || other == node) return rc::bad_argument;
    // The old successor is read as an argument, before link_between overwrites the link, and ends
    // up behind the last inserted node.
    link_between(node, other, node->next);
    return 0;
}

int msg_db_t::insert_before(msg_db_t* node, msg_db_t* other) {
    if (node == nullptr || other == nullptr || other == node) return rc::bad_argument;
    link_between(node->prev, other, node);
    return 0;
}

// The cut-off part is not released, so a caller must take node->next beforehand to keep hold of
// it.
msg_db_t* msg_db_t::split_after(msg_db_t* node) {
    if (node != nullptr && node->next != nullptr) {
        node->next->prev = nullptr;
        node->next = nullptr;
    }
    return node;
}

msg_db_t* msg_db_t::cut_last(msg_db_t* chain) {
    if (chain != nullptr && chain->next != nullptr) {
        msg_db_t* last = last_of(chain);
        last->prev->next = nullptr;
        last->prev = nullptr;
    }
    return chain;
}

uint32_t msg_db_t::count(const msg_db_t* chain) {
    uint32_t k = 0;
    for (; chain != nullptr; chain = chain->next) ++k;
    return k;
}

// The sum has 32 bits, so a chain must stay below 4 GiB for the range checks in peek and poke to
// hold.
uint32_t msg_db_t::length(const msg_db_t* chain) {
    uint32_t k = 0;
    for (; chain != nullptr; chain = chain->next) k += chain->readable();
    return k;
}

// ------------------------------------------------ checksums, comparison ---

uint32_t msg_db_t::crc32(const msg_db_t* chain, uint32_t crc, uint32_t offset, uint32_t len) {
    if (chain == nullptr) return crc;
    // The running value passes from piece to piece, so node borders do not affect it. A range that
    // goes past the end is cut short, not refused.
    walk_range(chain, offset, len, [&crc](const uint8_t* p, uint32_t k) { crc32_update(crc, p, k); });
    return crc;
}

uint16_t msg_db_t::crc16(const msg_db_t* chain, uint16_t crc, uint32_t offset, uint32_t len) {
    if (chain == nullptr) return crc;
    walk_range(chain, offset, len, [&crc](const uint8_t* p, uint32_t k) { crc16_update(crc, p, k); });
    return crc;
}

bool msg_db_t::equal(const msg_db_t* a, const msg_db_t* b) {
    // A null b matches nothing, while a null a equals a b without readable bytes.
    if (b == nullptr) return false;
    uint32_t la = length(a);
    if (la != length(b)) return false;
    const msg_db_t* na = a;
    const msg_db_t* nb = b;
    uint32_t oa = 0, ob = 0;
    uint32_t left = la;
    while (left > 0) {
        // No null test is needed: the lengths are equal and left is above 0, so both chains still
        // have a byte ahead.
        while (na->readable() == oa) {
            na = na->next;
            oa = 0;
        }
        while (nb->readable() == ob) {
            nb = nb->next;
            ob = 0;
        }
        // Each run ends at the nearest node border: 3 and 4 bytes against 5 and 2 are compared in
        // runs of 3, 2 and 2.
        uint32_t k = std::min({na->readable() - oa, nb->readable() - ob, left});
        if (std::memcmp(na->read_pos + oa, nb->read_pos + ob, k) != 0) return false;
        oa += k;
        ob += k;
        left -= k;
    }
    return true;
}

}  // namespace kpl
