// Writing pages once ahead: every page of the range is in memory afterwards,
// none outside it, and no byte changes.
#include "compat/memory/page_touch.h"

#include "compat/shm/named_mapping.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Which pages of [at, at + pages * page) are in memory (`at` page aligned).
std::vector<bool> resident(const uint8_t* at, std::size_t pages) {
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(::mincore(const_cast<uint8_t*>(at), pages * page, in.data()), 0);
    std::vector<bool> out(pages);
    for (std::size_t i = 0; i < pages; ++i) out[i] = (in[i] & 1) != 0;
    return out;
}

// A fresh shared mapping holds no page until one is written: what a page
// fault would cost at the first real write shows as a page not yet resident.
TEST(PageTouch, EveryPageOfTheRangeAndNoOtherIsWrittenOnce) {
    struct row {
        const char* what;
        std::size_t from, bytes;
    };
    for (const row& r : {row{"page aligned", 0, 16 * page}, row{"odd start and length", 100, 9 * page + 7},
                         row{"inside one page", 3 * page + 5, 10}, row{"last byte of a page", page - 1, 2}}) {
        SCOPED_TRACE(r.what);
        const std::string name = "Local\\KTXPageTouch-" + std::to_string(::getpid());
        compat::named_mapping mapping;
        ASSERT_EQ(mapping.create_or_open(name, 64 * page), 0);
        ASSERT_TRUE(mapping.created_new());
        ASSERT_EQ(mapping.map(0), 0);
        auto* view = static_cast<uint8_t*>(mapping.data());
        const std::size_t pages = 64;
        for (bool in : resident(view, pages)) ASSERT_FALSE(in);

        compat::write_pages_once(view + r.from, r.bytes);
        const std::vector<bool> after = resident(view, pages);
        const std::size_t first = r.from / page, last = (r.from + r.bytes - 1) / page;
        for (std::size_t i = 0; i < pages; ++i)
            EXPECT_EQ(after[i], i >= first && i <= last) << "page " << i;
        for (std::size_t i = 0; i < 64 * page; ++i) ASSERT_EQ(view[i], 0) << "byte " << i;
        EXPECT_EQ(mapping.size(), 64 * page);
        mapping.close();
        compat::named_mapping::unlink(name);
    }
}

TEST(PageTouch, ContentsStayAsTheyWere) {
    std::vector<uint8_t> block(40 * page + 13);
    std::mt19937 random(7);
    for (auto& b : block) b = static_cast<uint8_t>(random());
    const std::vector<uint8_t> before = block;
    compat::write_pages_once(block.data() + 3, block.size() - 5);
    compat::write_pages_once(block.data(), 0);
    compat::write_pages_once(nullptr, 100);
    EXPECT_TRUE(block == before);
}

}  // namespace
