// Data blocks and byte chains.
//
// A byte chain is a doubly linked list of msg_db_t nodes, each a window (read
// position, write position) onto a reference-counted data_block_t. Blocks can
// be shared between nodes, so chains are duplicated or split without copying
// bytes. A block can wrap bytes that belong to the caller ("borrowed"); such
// bytes are never freed, and copying operations take a private copy.
//
// Results: 0 success, 2 bad argument or too short, 8 chain exhausted,
// 11 fewer bytes than asked, 12 locked node or missing chain.
#pragma once

#include <cstdint>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/ref_count.h"

namespace kpl {

class i8_allocator_it;

// A reference-counted byte block. Its own storage and (unless borrowed) its
// bytes come from its allocator.
class data_block_t final : public no_copy, public ref_count_t<null_lock> {
public:
    static constexpr uint32_t flag_borrowed = 1;

    // A new block (count 0) from `allocator` (the default allocator when
    // null); null when its storage cannot be had. With `data` the block wraps
    // those bytes, `used` of them valid. Without, `capacity` bytes are
    // allocated and the block starts empty (capacity 0 when that fails).
    static data_block_t* new_instance(uint32_t capacity, const void* data, uint32_t used, uint32_t flags,
                                      i8_allocator_it* allocator);

    // A new block from the same allocator with the same capacity and free-space
    // mark, not borrowed; unless `empty`, the valid bytes are copied.
    data_block_t* clone(bool empty) const;

    uint32_t capacity() const { return capacity_; }
    uint8_t* data() const { return data_; }
    uint32_t free_mark() const { return free_mark_; }
    uint32_t valid_bytes() const { return capacity_ - free_mark_; }
    uint32_t flags() const { return flags_; }
    bool borrowed() const { return (flags_ & flag_borrowed) != 0; }
    i8_allocator_it* allocator() const { return allocator_; }

    // Destroys the block in place and returns its storage to the allocator.
    void on_final_release() override;

private:
    data_block_t(uint32_t capacity, uint8_t* data, uint32_t free_mark, uint32_t flags, i8_allocator_it* a)
        : capacity_(capacity), data_(data), free_mark_(free_mark), flags_(flags), allocator_(a) {}
    ~data_block_t() override;

    uint32_t capacity_;
    uint8_t* data_;
    uint32_t free_mark_;
    uint32_t flags_;
    i8_allocator_it* allocator_;
};

// One entry of a gathered chain, laid out as a socket buffer descriptor.
struct gather_entry_t {
    uint32_t len;
    uint8_t* buf;
};

// One node of a byte chain. A chain is named by its first node; every
// operation walks forward from the node it is given.
struct msg_db_t {
    static constexpr uint32_t flag_borrowed = 1;
    static constexpr uint32_t flag_read_locked = 2;
    static constexpr uint32_t flag_write_locked = 4;

    i8_allocator_it* allocator;
    msg_db_t* prev;
    msg_db_t* next;
    uint8_t* read_pos;
    uint8_t* write_pos;
    uint8_t* base;
    uint32_t flags;
    data_block_t* block;  // counted reference; null when it could not be made

    // Readable bytes of this node, and the free space behind its write position.
    uint32_t readable() const { return static_cast<uint32_t>(write_pos - read_pos); }
    uint32_t free_space() const;

    // ---- creation
    // (n, buffer, n, 1, null) wraps n caller bytes as borrowed;
    // (n, null, 0, 0, null) makes an empty owned node of n bytes.
    static msg_db_t* new_instance(uint32_t capacity, const void* data, uint32_t used, uint32_t flags,
                                  i8_allocator_it* allocator = nullptr);
    static void init(msg_db_t* node, uint32_t capacity, const void* data, uint32_t used, uint32_t flags,
                     i8_allocator_it* allocator);
    // A node on an existing block (retained).
    static msg_db_t* new_node(data_block_t* block);
    static void init_from_block(msg_db_t* node, data_block_t* block);
    static void rewind_to_block(msg_db_t* node);

    // ---- copies
    static msg_db_t* duplicate(const msg_db_t* chain);
    static msg_db_t* duplicate_node(const msg_db_t* node);
    static msg_db_t* clone(const msg_db_t* chain);
    static msg_db_t* clone_node(const msg_db_t* node);
    static msg_db_t* copy_chain(const msg_db_t* chain, msg_db_t* (*copy_node)(const msg_db_t*));
    static msg_db_t* compact(const msg_db_t* chain);
    static msg_db_t* split(msg_db_t* chain, uint32_t n);
    static msg_db_t* inverted_copy(const msg_db_t* chain);
    static msg_db_t* invert(msg_db_t* chain);

    // ---- reading
    [[nodiscard]] static int read(msg_db_t* chain, void* dst, uint32_t len, uint32_t* out_copied, bool consume);
    [[nodiscard]] static int peek(const msg_db_t* chain, void* dst, uint32_t len, uint32_t offset);
    static int poke(msg_db_t* chain, const void* src, uint32_t len, uint32_t offset);
    static int skip(msg_db_t* chain, uint32_t n);
    static int unread_byte(msg_db_t* chain);
    static msg_db_t* gather(msg_db_t* chain, gather_entry_t* entries, uint32_t* in_out_count,
                            uint32_t* out_total);

    // ---- writing
    static int write(msg_db_t* chain, const void* src, uint32_t len, uint32_t* out_written);
    static int commit(msg_db_t* chain, uint32_t n);
    static void reset(msg_db_t* chain);

    // ---- chain structure
    static msg_db_t* release(msg_db_t* node);
    static void release_ptr(msg_db_t** p);
    static msg_db_t* release_node(msg_db_t* node);
    static msg_db_t* drop_empty(msg_db_t* chain);
    static void drop_empty(msg_db_t** chain);
    [[nodiscard]] static int append(msg_db_t* chain, msg_db_t* other);
    [[nodiscard]] static int insert_after(msg_db_t* node, msg_db_t* other);
    [[nodiscard]] static int insert_before(msg_db_t* node, msg_db_t* other);
    static msg_db_t* split_after(msg_db_t* node);
    static msg_db_t* cut_last(msg_db_t* chain);
    static uint32_t count(const msg_db_t* chain);
    static uint32_t length(const msg_db_t* chain);

    // ---- checksums and comparison
    static uint32_t crc32(const msg_db_t* chain, uint32_t crc, uint32_t offset, uint32_t len);
    static uint16_t crc16(const msg_db_t* chain, uint16_t crc, uint32_t offset, uint32_t len);
    static bool equal(const msg_db_t* a, const msg_db_t* b);

    // Drops the node's block reference.
    static void drop_block(msg_db_t* node);
};

// Holds a chain and releases it at the end of a scope.
class msg_db_holder_t : public no_copy {
public:
    explicit msg_db_holder_t(msg_db_t* chain = nullptr) : chain_(chain) {}
    ~msg_db_holder_t() { msg_db_t::release_ptr(&chain_); }
    msg_db_t* get() const { return chain_; }
    msg_db_t* detach() {
        msg_db_t* c = chain_;
        chain_ = nullptr;
        return c;
    }
    void reset(msg_db_t* chain = nullptr) {
        msg_db_t::release_ptr(&chain_);
        chain_ = chain;
    }

private:
    msg_db_t* chain_;
};

}  // namespace kpl
