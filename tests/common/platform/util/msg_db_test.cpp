/*
 * Tests message chains: linked nodes with read and write positions into byte blocks that
 * duplicates may share. Helpers build a chain from strings and turn its readable bytes back into a
 * string, so each operation is checked by content, node lengths and result code. An allocator that
 * records every block shows whether ownership adds up, including when allocations fail halfway.
 * One test runs random chains against a plain string, with zlib and a bitwise loop as references
 * for the checksums.
 */
#include "common/platform/util/h/msg_db.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/platform/util/h/allocator.h"

using kpl::msg_db_t;

namespace {

// Hands out heap blocks, checks every free against what it handed out, and
// can be told to fail after a number of allocations.
class tracking_allocator final : public kpl::i8_allocator_it {
public:
    // Returns blocks that a failing test left behind. Chains made from this allocator must be
    // released before it goes out of scope.
    ~tracking_allocator() override {
        for (auto& [p, size] : live_) std::free(p);
    }
    void* allocate(uint32_t size) override {
        // A negative limit means never fail. With a limit of 1 the first allocation succeeds and
        // later ones return null.
        if (fail_after_ >= 0 && allocations_ >= fail_after_) return nullptr;
        ++allocations_;
        // malloc(0) may return null, which would look like a failure, so at least one byte is
        // requested. The size recorded stays the one asked for.
        void* p = std::malloc(size == 0 ? 1 : size);
        live_[p] = size;
        return p;
    }
    void free(void* p, uint32_t size) override {
        auto it = live_.find(p);
        if (it == live_.end()) {
            ADD_FAILURE() << "free of a block this allocator never handed out";
            // The foreign pointer is reported but not passed to std::free, so a borrowed stack
            // buffer freed by mistake gives a test failure and not a crash.
            return;
        }
        EXPECT_EQ(it->second, size) << "freed with another size";
        live_.erase(it);
        std::free(p);
    }
    size_t live() const { return live_.size(); }
    void fail_after(int n) {
        fail_after_ = n;
        // The count restarts, so the limit is counted from this call on and not from the
        // allocator's creation.
        allocations_ = 0;
    }

private:
    std::map<void*, uint32_t> live_;
    int fail_after_ = -1;
    int allocations_ = 0;
};

// A chain of owned nodes holding the given pieces.
msg_db_t* make_chain(const std::vector<std::string>& pieces, kpl::i8_allocator_it* a = nullptr,
                     uint32_t spare = 0) {
    // The caller owns the returned chain and must release it. An empty list of pieces gives null.
    msg_db_t* head = nullptr;
    for (const auto& p : pieces) {
        // spare is extra room beyond the piece, left free for later writes; with 0 each node is
        // exactly full.
        msg_db_t* n = msg_db_t::new_instance(static_cast<uint32_t>(p.size()) + spare, nullptr, 0, 0, a);
        EXPECT_NE(n, nullptr);
        EXPECT_EQ(msg_db_t::write(n, p.data(), static_cast<uint32_t>(p.size()), nullptr), 0);
        if (head == nullptr)
            head = n;
        else
            EXPECT_EQ(msg_db_t::append(head, n), 0);
    }
    return head;
}

std::string bytes_of(const msg_db_t* chain) {
    std::string s;
    // Starts at read_pos, so bytes already consumed do not appear.
    for (const msg_db_t* n = chain; n; n = n->next) s.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
    return s;
}

std::vector<uint32_t> node_lengths(const msg_db_t* chain) {
    std::vector<uint32_t> v;
    for (const msg_db_t* n = chain; n; n = n->next) v.push_back(n->readable());
    return v;
}

// Releases the chain on every way out of the test, early returns by ASSERT included. It keeps the
// first pointer it was given, so it does not suit a chain whose head node changes.
struct chain_guard {
    msg_db_t* c;
    ~chain_guard() { msg_db_t::release(c); }
};

}  // namespace

TEST(MsgDbBorrowed, DuplicateTakesPrivateCopyAndNothingOfTheBufferIsFreed) {
    tracking_allocator a;
    {
        char stack_buf[16];
        std::memcpy(stack_buf, "0123456789abcdef", 16);
        // Flag bit 1 wraps the caller's 16 bytes without copying. They did not come from the
        // allocator, so an attempt to free them would be reported there.
        msg_db_t* wrap = msg_db_t::new_instance(16, stack_buf, 16, 1, &a);
        ASSERT_NE(wrap, nullptr);
        EXPECT_EQ(wrap->flags & 1u, 1u);
        msg_db_t* dup = msg_db_t::duplicate(wrap);
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(dup->flags & 1u, 0u);
        std::memset(stack_buf, 'X', sizeof stack_buf);
        // The duplicate was taken before the buffer was overwritten and keeps the old text. The
        // clone below is taken afterwards and sees the X bytes.
        EXPECT_EQ(bytes_of(dup), "0123456789abcdef");
        msg_db_t* cl = msg_db_t::clone(wrap);
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(bytes_of(cl), std::string(16, 'X'));
        msg_db_t::release(wrap);
        msg_db_t::release(dup);
        msg_db_t::release(cl);
    }
    EXPECT_EQ(a.live(), 0u);  // every node, block and copy came back, nothing else was freed
}

TEST(MsgDbBorrowed, OtherFlagBitsDoNotMakeBorrowedBytesOurs) {
    tracking_allocator a;
    char stack_buf[8] = "abcdefg";
    // Borrowed and read-locked: the block must still leave the bytes alone.
    msg_db_t* n = msg_db_t::new_instance(8, stack_buf, 8, 1 | 2, &a);
    ASSERT_NE(n, nullptr);
    // Checked at the block, because the block has to know at its release that the bytes are not
    // its own, even with the read-lock bit set beside bit 1.
    EXPECT_TRUE(n->block->borrowed());
    msg_db_t::release(n);
    EXPECT_EQ(a.live(), 0u);
    // Fresh bytes are always owned, whatever flags were passed.
    msg_db_t* m = msg_db_t::new_instance(8, nullptr, 0, 1, &a);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags & 1u, 0u);
    EXPECT_FALSE(m->block->borrowed());
    msg_db_t::release(m);
    EXPECT_EQ(a.live(), 0u);
}

TEST(MsgDbRead, EdgeCases) {
    chain_guard g{make_chain({"abcd", "efg"})};
    char out[16] = {};
    uint32_t copied = 99;
    // Asking for 10 of 7 bytes is a partial success: 11 is returned, but the 7 bytes are copied
    // and consumed.
    EXPECT_EQ(msg_db_t::read(g.c, out, 10, &copied, true), 11);
    EXPECT_EQ(copied, 7u);
    EXPECT_EQ(std::string(out, 7), "abcdefg");
    EXPECT_EQ(node_lengths(g.c), (std::vector<uint32_t>{0, 0}));

    chain_guard h{make_chain({"abcd", "efg"})};
    // A null target is refused when the bytes are not to be consumed. With true it means discard:
    // 5 bytes go, four from the first node and one from the second.
    EXPECT_EQ(msg_db_t::read(h.c, nullptr, 3, nullptr, false), 2);
    EXPECT_EQ(msg_db_t::length(h.c), 7u);
    EXPECT_EQ(msg_db_t::read(h.c, nullptr, 5, &copied, true), 0);
    EXPECT_EQ(bytes_of(h.c), "fg");

    chain_guard k{make_chain({"ab", "cd"})};
    k.c->next->flags |= msg_db_t::flag_read_locked;
    copied = 77;
    EXPECT_EQ(msg_db_t::read(k.c, out, 4, &copied, true), 12);
    // On a locked node the count is left untouched, although the first node has been consumed by
    // then. After a 12 the caller cannot learn from copied how far the read went.
    EXPECT_EQ(copied, 77u);
    EXPECT_EQ(node_lengths(k.c), (std::vector<uint32_t>{0, 2}));
}

TEST(MsgDbRead, PeekPokeSkipUnread) {
    chain_guard g{make_chain({"ab", "cde", "f"})};
    char out[8] = {};
    // Offset 2 falls on the start of the second node, so the 4 bytes are "cde" and "f". Nothing is
    // consumed.
    EXPECT_EQ(msg_db_t::peek(g.c, out, 4, 2), 0);
    EXPECT_EQ(std::string(out, 4), "cdef");
    EXPECT_EQ(bytes_of(g.c), "abcdef");
    EXPECT_EQ(msg_db_t::peek(g.c, out, 3, 4), 2);  // only 2 bytes after offset 4
    EXPECT_EQ(msg_db_t::peek(g.c, out, 0, 0), 2);
    EXPECT_EQ(msg_db_t::peek(g.c, nullptr, 1, 0), 2);
    // Overwrites in place across a node boundary: offset 1 is the "b" of the first node, and the
    // other two bytes land in the second.
    EXPECT_EQ(msg_db_t::poke(g.c, "XYZ", 3, 1), 0);
    EXPECT_EQ(bytes_of(g.c), "aXYZef");
    EXPECT_EQ(msg_db_t::poke(g.c, "XYZ", 3, 4), 2);

    chain_guard s{make_chain({"abc", "de"})};
    // Skipping 9 of 5 bytes reports 8 but still consumes all that is there.
    EXPECT_EQ(msg_db_t::skip(s.c, 9), 8);
    EXPECT_EQ(msg_db_t::length(s.c), 0u);

    chain_guard u{make_chain({"abc", "de"})};
    EXPECT_EQ(msg_db_t::skip(u.c, 3), 0);
    // The second node has had nothing consumed, so the step back lands in the first node and
    // brings "c" back.
    EXPECT_EQ(msg_db_t::unread_byte(u.c), 0);
    EXPECT_EQ(node_lengths(u.c), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(bytes_of(u.c), "cde");

    chain_guard f{make_chain({"ab"})};
    // Nothing has been read yet, so there is no byte to give back; a null chain gets the same
    // answer.
    EXPECT_EQ(msg_db_t::unread_byte(f.c), 8);
    EXPECT_EQ(msg_db_t::unread_byte(nullptr), 8);
}

TEST(MsgDbCopies, SplitDuplicateCompact) {
    chain_guard g{make_chain({"abc", "defg"})};
    chain_guard part{msg_db_t::split(g.c, 5)};
    ASSERT_NE(part.c, nullptr);
    EXPECT_EQ(node_lengths(part.c), (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(bytes_of(part.c), "abcde");
    // The source keeps its drained first node with length 0, so split does not change the number
    // of nodes.
    EXPECT_EQ(node_lengths(g.c), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(bytes_of(g.c), "fg");
    // Splitting off 0 bytes, or 3 where 2 are left, gives null.
    EXPECT_EQ(msg_db_t::split(g.c, 0), nullptr);
    EXPECT_EQ(msg_db_t::split(g.c, 3), nullptr);

    // Duplicates share blocks; clones do not.
    chain_guard src{make_chain({"hello", "world"})};
    chain_guard dup{msg_db_t::duplicate(src.c)};
    chain_guard cl{msg_db_t::clone(src.c)};
    EXPECT_EQ(dup.c->block, src.c->block);
    EXPECT_NE(cl.c->block, src.c->block);
    // The source and its duplicate hold the block; the clone has one of its own and does not
    // count.
    EXPECT_EQ(src.c->block->ref_count(), 2u);
    EXPECT_TRUE(msg_db_t::equal(src.c, dup.c));
    EXPECT_TRUE(msg_db_t::equal(src.c, cl.c));

    chain_guard one{make_chain({"abc", "", ""})};
    chain_guard cmp{msg_db_t::compact(one.c)};
    EXPECT_EQ(msg_db_t::count(cmp.c), 3u);  // a duplicate, empty nodes included
    chain_guard many{make_chain({"ab", "", "cd"})};
    chain_guard cmp2{msg_db_t::compact(many.c)};
    // With two nodes that carry bytes, compact joins them into one and the empty node disappears.
    EXPECT_EQ(msg_db_t::count(cmp2.c), 1u);
    EXPECT_EQ(bytes_of(cmp2.c), "abcd");

    chain_guard inv{msg_db_t::inverted_copy(many.c)};
    ASSERT_NE(inv.c, nullptr);
    std::string b = bytes_of(inv.c);
    ASSERT_EQ(b.size(), 4u);
    // The complement is computed as an int, so both sides are cast to unsigned char before
    // comparing. Inverting a second time restores the text.
    EXPECT_EQ(static_cast<unsigned char>(b[0]), static_cast<unsigned char>(~'a'));
    msg_db_t::invert(inv.c);
    EXPECT_EQ(bytes_of(inv.c), "abcd");
}

// Random chains against a plain string: every copy, read, peek and CRC across
// node boundaries and read offsets.
TEST(MsgDbModel, RandomChainsAgainstString) {
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> pieces;
        std::string model;
        int nodes = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < nodes; ++i) {
            // Pieces of 0 to 8 bytes, so empty nodes occur at the front, in the middle and at the
            // end.
            std::string p(rng() % 9, '\0');
            for (auto& c : p) c = static_cast<char>(rng());
            pieces.push_back(p);
        }
        chain_guard g{make_chain(pieces)};
        // Consume a random prefix of each node so that read positions differ from base.
        for (msg_db_t* n = g.c; n; n = n->next) n->read_pos += rng() % (n->readable() + 1);
        // Taken after the prefixes are consumed, so offsets count from the first readable byte.
        model = bytes_of(g.c);
        const uint32_t len = static_cast<uint32_t>(model.size());
        ASSERT_EQ(msg_db_t::length(g.c), len);

        uint32_t off = len ? rng() % (len + 1) : 0;
        // Up to two more than the length, so a range often runs past the end; the checksums must
        // then stop at the last byte.
        uint32_t cnt = rng() % (len + 3);
        // The chain's function works on the bare register, so the start value and the final
        // inversion are given here. zlib's crc32 does both inside.
        uint32_t crc = msg_db_t::crc32(g.c, 0xFFFFFFFFu, off, cnt) ^ 0xFFFFFFFFu;
        // With 5 bytes, offset 3 and count 6 this gives 2.
        uint32_t avail = off <= len ? std::min(cnt, len - off) : 0;
        uLong z = crc32(0L, reinterpret_cast<const Bytef*>(model.data()) + off, avail);
        ASSERT_EQ(crc, static_cast<uint32_t>(z)) << "off " << off << " cnt " << cnt;

        // CRC-16 (ARC) against a bitwise reference.
        uint16_t ref = 0;
        for (uint32_t i = off; i < off + avail; ++i) {
            ref ^= static_cast<uint8_t>(model[i]);
            for (int b = 0; b < 8; ++b) ref = (ref & 1) ? static_cast<uint16_t>((ref >> 1) ^ 0xA001) : ref >> 1;
        }
        ASSERT_EQ(msg_db_t::crc16(g.c, 0, off, cnt), ref);

        // peek refuses a zero count and a range past the end, so it is compared just where it must
        // succeed.
        if (len > 0 && cnt > 0 && off + cnt <= len) {
            std::string out(cnt, '\0');
            ASSERT_EQ(msg_db_t::peek(g.c, out.data(), cnt, off), 0);
            ASSERT_EQ(out, model.substr(off, cnt));
        }
        chain_guard dup{msg_db_t::duplicate(g.c)};
        chain_guard cl{msg_db_t::clone(g.c)};
        ASSERT_EQ(bytes_of(dup.c), model);
        ASSERT_EQ(bytes_of(cl.c), model);
        // split returns null for 0, which would be no chain to compare.
        if (off > 0) {
            chain_guard head{msg_db_t::split(dup.c, off)};
            ASSERT_EQ(bytes_of(head.c), model.substr(0, off));
            ASSERT_EQ(bytes_of(dup.c), model.substr(off));
        }
        std::string out(len, '\0');
        uint32_t copied = 0;
        // len is 0 when no node has bytes left. Unlike peek, read must accept that.
        ASSERT_EQ(msg_db_t::read(cl.c, out.data(), len, &copied, true), 0);
        ASSERT_EQ(copied, len);
        ASSERT_EQ(out, model);
        ASSERT_EQ(msg_db_t::length(cl.c), 0u);
    }
}

TEST(MsgDbWrite, FullChainLockedNodeAndCommit) {
    chain_guard g{make_chain({"", ""}, nullptr, 4)};  // two empty nodes of 4 bytes each
    uint32_t written = 0;
    // The write fills both nodes and reports the 8 bytes that fitted, together with 11 for the
    // rest.
    EXPECT_EQ(msg_db_t::write(g.c, "0123456789", 10, &written), 11);
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(bytes_of(g.c), "01234567");
    EXPECT_EQ(msg_db_t::write(g.c, "x", 1, &written), 11);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(msg_db_t::write(g.c, nullptr, 1, &written), 2);

    msg_db_t::reset(g.c);
    EXPECT_EQ(msg_db_t::length(g.c), 0u);
    g.c->next->flags |= msg_db_t::flag_write_locked;
    written = 55;
    // The locked second node gives 12 and leaves written alone, yet the first four bytes are
    // already in the chain.
    EXPECT_EQ(msg_db_t::write(g.c, "abcdef", 6, &written), 12);
    EXPECT_EQ(written, 55u);
    EXPECT_EQ(bytes_of(g.c), "abcd");
    msg_db_t::reset(g.c);  // clears the write lock
    EXPECT_EQ(g.c->next->flags & msg_db_t::flag_write_locked, 0u);

    std::memcpy(g.c->write_pos, "wxyz", 4);
    // Bytes placed directly at write_pos do not count as readable until they are committed. Here 6
    // cover the first node's 4 and 2 of the second.
    EXPECT_EQ(msg_db_t::commit(g.c, 6), 0);
    EXPECT_EQ(msg_db_t::length(g.c), 6u);
    // Just 2 bytes of room are left, so 8 is returned, but those 2 are committed and the chain
    // ends up full.
    EXPECT_EQ(msg_db_t::commit(g.c, 5), 8);
    EXPECT_EQ(msg_db_t::length(g.c), 8u);
}

TEST(MsgDbStructure, LinkUnlinkGather) {
    msg_db_t* c = make_chain({"a"});
    // Linking a node to itself would make a loop, so it is refused and the chain stays one node
    // long.
    EXPECT_EQ(msg_db_t::append(c, c), 2);
    EXPECT_EQ(msg_db_t::count(c), 1u);
    EXPECT_EQ(msg_db_t::append(c, nullptr), 12);
    ASSERT_EQ(msg_db_t::append(c, make_chain({"c"})), 0);
    // c still points at "a" here, so "b" goes between "a" and "c".
    ASSERT_EQ(msg_db_t::insert_after(c, make_chain({"b"})), 0);
    ASSERT_EQ(msg_db_t::insert_before(c, make_chain({"0"})), 0);
    EXPECT_EQ(msg_db_t::insert_before(c, c), 2);
    c = c->prev;  // the new first node
    EXPECT_EQ(bytes_of(c), "0abc");
    for (msg_db_t* n = c; n->next; n = n->next) EXPECT_EQ(n->next->prev, n);

    // "0", "", "a", "b", "c": gather skips the empty node and stops at "c".
    ASSERT_EQ(msg_db_t::insert_after(c, make_chain({""})), 0);
    kpl::gather_entry_t e[3];
    // count goes in as the number of entries available and comes out as the number filled.
    uint32_t count = 3, total = 0;
    msg_db_t* rest = msg_db_t::gather(c, e, &count, &total);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e[1].buf), e[1].len), "a");
    ASSERT_NE(rest, nullptr);
    // The result is the first node that did not fit, so a caller can gather again from there.
    EXPECT_EQ(bytes_of(rest), "c");

    msg_db_t* last = rest;
    // The last node is unlinked, not released; it now belongs to the test, which must release it.
    // The same goes for the part detached by split_after below.
    EXPECT_EQ(msg_db_t::cut_last(c), c);
    EXPECT_EQ(last->prev, nullptr);
    EXPECT_EQ(bytes_of(c), "0ab");
    msg_db_t::release(last);

    msg_db_t* back = c->next->next->next;  // "b"
    EXPECT_EQ(msg_db_t::split_after(c->next->next), c->next->next);
    EXPECT_EQ(back->prev, nullptr);
    EXPECT_EQ(bytes_of(c), "0a");
    msg_db_t::release(back);

    msg_db_t::skip(c, 1);
    // Takes the address of the head pointer because the head itself, drained by the skip, is
    // removed along with the second node.
    msg_db_t::drop_empty(&c);
    EXPECT_EQ(msg_db_t::count(c), 1u);
    EXPECT_EQ(bytes_of(c), "a");
    EXPECT_EQ(msg_db_t::release_node(c), nullptr);
}

TEST(MsgDbFailure, AllocationFailuresReleaseWhatWasBuilt) {
    tracking_allocator a;
    // Declared after the allocator, so the chain is released while the allocator still exists.
    chain_guard g{make_chain({"abc", "def", "ghi"}, &a)};
    const size_t before = a.live();
    for (int k = 0; k < 8; ++k) {
        // One count covers both copies, so as k grows the failure moves through the steps of the
        // duplicate and on into the clone.
        a.fail_after(k);
        msg_db_t* dup = msg_db_t::duplicate(g.c);
        msg_db_t* cl = msg_db_t::clone(g.c);
        a.fail_after(-1);
        // Either copy may be null. What a failed one had built must already have gone back, or
        // live() would stay above its earlier value.
        if (dup) msg_db_t::release(dup);
        if (cl) msg_db_t::release(cl);
        EXPECT_EQ(a.live(), before) << "after failing at allocation " << k;
    }
    a.fail_after(0);
    EXPECT_EQ(msg_db_t::new_instance(8, nullptr, 0, 0, &a), nullptr);
    a.fail_after(1);  // node storage only: the node comes back without a block
    msg_db_t* n = msg_db_t::new_instance(8, nullptr, 0, 0, &a);
    a.fail_after(-1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->block, nullptr);
    EXPECT_EQ(n->free_space(), 0u);
    // A node without a block behaves like a full one, so the write gives 11 and touches no memory.
    EXPECT_EQ(msg_db_t::write(n, "x", 1, nullptr), 11);
    msg_db_t::release(n);
    EXPECT_EQ(a.live(), before);
}
