// Sorted intrusive lists of regions and the region groups of the key
// classification. The links live in the region records (rvcBgxRegion), so
// building and walking a list allocates nothing; region counts are small
// (at most one region per block), so insertion walks from the head.
#pragma once

#include "vpp/bgx/bgx_region.h"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace ns_vpp::bgx {

// A doubly linked list through the members `Prev`/`Next` of the regions.
// The static forms work on any pair of end pointers (a group's member list
// keeps its ends in the group record).
template <rvcBgxRegion* rvcBgxRegion::*Prev, rvcBgxRegion* rvcBgxRegion::*Next>
struct RegionList {
    rvcBgxRegion* head = nullptr;
    rvcBgxRegion* tail = nullptr;

    bool empty() const { return head == nullptr; }
    static rvcBgxRegion* next(const rvcBgxRegion* r) { return r->*Next; }
    static rvcBgxRegion* prev(const rvcBgxRegion* r) { return r->*Prev; }

    void Append(rvcBgxRegion* r) { Append(head, tail, r); }
    template <class Before>
    void Insert(rvcBgxRegion* r, Before before) {
        Insert(head, tail, r, before);
    }
    void Unlink(rvcBgxRegion* r) { Unlink(head, tail, r); }

    static void Append(rvcBgxRegion*& first, rvcBgxRegion*& last, rvcBgxRegion* r) {
        r->*Prev = last;
        r->*Next = nullptr;
        if (last)
            last->*Next = r;
        else
            first = r;
        last = r;
    }
    // Puts `r` before the first listed region `x` for which before(r, x)
    // holds, or at the end.
    template <class Before>
    static void Insert(rvcBgxRegion*& first, rvcBgxRegion*& last, rvcBgxRegion* r, Before before) {
        rvcBgxRegion* x = first;
        while (x && !before(*r, *x)) x = x->*Next;
        if (!x) {
            Append(first, last, r);
            return;
        }
        r->*Next = x;
        r->*Prev = x->*Prev;
        if (x->*Prev) (x->*Prev)->*Next = r;
        else
            first = r;
        x->*Prev = r;
    }
    // Takes `r` off the list (it must be on it) and clears its links.
    static void Unlink(rvcBgxRegion*& first, rvcBgxRegion*& last, rvcBgxRegion* r) {
        if (r->*Prev) (r->*Prev)->*Next = r->*Next;
        else if (first == r)
            first = r->*Next;
        if (r->*Next) (r->*Next)->*Prev = r->*Prev;
        else if (last == r)
            last = r->*Prev;
        r->*Prev = r->*Next = nullptr;
    }
};

using ChromaList = RegionList<&rvcBgxRegion::m_pPrev, &rvcBgxRegion::m_pNext>;
using TailList = RegionList<&rvcBgxRegion::m_pLtPrev, &rvcBgxRegion::m_pLtNext>;
using HueList = RegionList<&rvcBgxRegion::m_pHuePrev, &rvcBgxRegion::m_pHueNext>;
using OffsetList = RegionList<&rvcBgxRegion::m_pOffPrev, &rvcBgxRegion::m_pOffNext>;
using RampList = RegionList<&rvcBgxRegion::m_pRampPrev, &rvcBgxRegion::m_pRampNext>;

// Orders: chroma ascending, equal chroma by lightness ascending (a new
// region goes before an equal one); the lightness tails by lightness
// ascending, equal lightness by chroma descending.
inline bool ChromaBefore(const rvcBgxRegion& r, const rvcBgxRegion& x) {
    return x.m_i16Chroma > r.m_i16Chroma || (x.m_i16Chroma == r.m_i16Chroma && x.m_i16Light >= r.m_i16Light);
}
inline bool TailBefore(const rvcBgxRegion& r, const rvcBgxRegion& x) {
    return x.m_i16Light > r.m_i16Light || (x.m_i16Light == r.m_i16Light && x.m_i16Chroma <= r.m_i16Chroma);
}
inline bool HueBefore(const rvcBgxRegion& r, const rvcBgxRegion& x) { return x.m_i16Hue >= r.m_i16Hue; }
inline bool OffsetBefore(const rvcBgxRegion& r, const rvcBgxRegion& x) {
    return static_cast<uint32_t>(x.m_iOffWeight) <= static_cast<uint32_t>(r.m_iOffWeight);
}
inline bool RampBefore(const rvcBgxRegion& r, const rvcBgxRegion& x) {
    return (x.m_u16HueKey & 0x3fff) >= (r.m_u16HueKey & 0x3fff);
}

// Side of hue a relative to b: 1 on the decreasing-hue side along the
// shorter arc, 0 otherwise (and for a = b).
inline int32_t HueSide(int32_t a, int32_t b) {
    const int32_t e = a - b;
    const int32_t m = e < 0 ? -e : e;
    return ((e < 0) != (m > 180)) ? 1 : 0;
}

// Lightness class of a lightness against the background's bounds: 0 dark,
// 1 middle, 2 light.
inline int32_t LightClass(int32_t l, int32_t dark_bound, int32_t light_bound) {
    return l < dark_bound ? 0 : (l > light_bound ? 2 : 1);
}

// A connected group of undecided regions with the decided regions around
// it (chroma split, colour ramps and second pass).
struct rvcBgxRegionGroup {
    rvcBgxRegionGroup() {
        m_bgNeighbours.reserve(8);
        m_fgNeighbours.reserve(8);
        m_members.reserve(8);
    }
    std::vector<rvcBgxRegion*> m_bgNeighbours, m_fgNeighbours, m_members;
    // Ends of the member list by chroma (m_pFirst the lowest), through the
    // regions' m_pPrev/m_pNext links.
    rvcBgxRegion* m_pFirst = nullptr;
    rvcBgxRegion* m_pLast = nullptr;
    uint32_t m_uBgCells = 0, m_uFgCells = 0, m_uMemberCells = 0, m_uTotalCells = 0;
    int32_t m_bOtherLabel = 0, m_bSmallThin = 0;
    uint8_t m_u8Flags = 0;
    int32_t m_iMeanChroma = 0, m_iMeanHue = 0, m_iMeanLight = 0, m_iMeanChroma2 = 0;
    // Links of the group list the group is on.
    rvcBgxRegionGroup* m_pPrevGroup = nullptr;
    rvcBgxRegionGroup* m_pNextGroup = nullptr;

    // Each appends the region and counts its blocks into the totals.
    void AddBgNeighbour(rvcBgxRegion* r) {
        m_bgNeighbours.push_back(r);
        m_uBgCells += r->m_uCells;
        m_uTotalCells += r->m_uCells;
    }
    void AddFgNeighbour(rvcBgxRegion* r) {
        m_fgNeighbours.push_back(r);
        m_uFgCells += r->m_uCells;
        m_uTotalCells += r->m_uCells;
    }
    // A member, also inserted into the chroma-ordered member list.
    void AddMember(rvcBgxRegion* r) {
        AddMemberUnlinked(r);
        ChromaList::Insert(m_pFirst, m_pLast, r, ChromaBefore);
    }
    void AddMemberUnlinked(rvcBgxRegion* r) {
        m_members.push_back(r);
        m_uMemberCells += r->m_uCells;
        m_uTotalCells += r->m_uCells;
    }
    // Empties the three vectors (keeping their storage) and clears the rest.
    void Reset() {
        m_bgNeighbours.clear();
        m_fgNeighbours.clear();
        m_members.clear();
        m_pFirst = m_pLast = nullptr;
        m_uBgCells = m_uFgCells = m_uMemberCells = m_uTotalCells = 0;
        m_bOtherLabel = m_bSmallThin = 0;
        m_u8Flags = 0;
        m_iMeanChroma = m_iMeanHue = m_iMeanLight = m_iMeanChroma2 = 0;
        m_pPrevGroup = m_pNextGroup = nullptr;
    }
};

// A list of groups through their m_pPrevGroup/m_pNextGroup links, by member
// blocks descending (a new group after the groups of equal size). The list
// owns its groups: Clear and the destructor free every group on it.
struct GroupList {
    rvcBgxRegionGroup* head = nullptr;
    rvcBgxRegionGroup* tail = nullptr;

    GroupList() = default;
    GroupList(const GroupList&) = delete;
    GroupList& operator=(const GroupList&) = delete;
    ~GroupList() { Clear(); }

    bool empty() const { return head == nullptr; }
    void Insert(std::unique_ptr<rvcBgxRegionGroup> owned) {
        rvcBgxRegionGroup* g = owned.release();
        rvcBgxRegionGroup* at = head;
        while (at && at->m_uMemberCells >= g->m_uMemberCells) at = at->m_pNextGroup;
        g->m_pNextGroup = at;
        g->m_pPrevGroup = at ? at->m_pPrevGroup : tail;
        if (g->m_pPrevGroup)
            g->m_pPrevGroup->m_pNextGroup = g;
        else
            head = g;
        if (at)
            at->m_pPrevGroup = g;
        else
            tail = g;
    }
    void Clear() {
        for (rvcBgxRegionGroup* g = head; g;) {
            rvcBgxRegionGroup* next = g->m_pNextGroup;
            delete g;
            g = next;
        }
        head = tail = nullptr;
    }

    // Walks the groups head to tail; `*it` is the group pointer.
    struct iterator {
        rvcBgxRegionGroup* at;
        rvcBgxRegionGroup* const& operator*() const { return at; }
        iterator& operator++() {
            at = at->m_pNextGroup;
            return *this;
        }
        bool operator!=(const iterator& o) const { return at != o.at; }
    };
    iterator begin() const { return {head}; }
    iterator end() const { return {nullptr}; }
};

// The four group lists by neighbour kind (m_u8Flags & 3).
struct GroupLists {
    GroupList list[4];

    void Insert(std::unique_ptr<rvcBgxRegionGroup> g) {
        const int k = g->m_u8Flags & 3;
        list[k].Insert(std::move(g));
    }
    void Clear() {
        for (auto& l : list) l.Clear();
    }
};

// The foreground region of highest chroma and the background region of
// lowest chroma labelled so far by a stage.
struct BestRegions {
    rvcBgxRegion* fg = nullptr;
    rvcBgxRegion* bg = nullptr;
    void OfferFg(rvcBgxRegion* r) {
        if (!fg || r->m_i16Chroma > fg->m_i16Chroma) fg = r;
    }
    void OfferBg(rvcBgxRegion* r) {
        if (!bg || r->m_i16Chroma < bg->m_i16Chroma) bg = r;
    }
};

}  // namespace ns_vpp::bgx
