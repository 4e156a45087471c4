/*
 * Turns a stream of face boxes into a crop of the source and a place to draw it. Update, reached
 * through SetParam 1, appends one sample per call to four ring histories, decides from short and
 * long window statistics whether the face has settled somewhere new, and eases the smoothed centre
 * and size toward that. Frame, reached through Control 2, builds the crop from the smoothed values
 * and stores the shown share of the source in m_fMagX and m_fMagY, which the next Update uses as
 * its movement tolerance. Rotation comes from SetParam 0 and affects only Frame.
 */
#include "vpp/face/auto_framing.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace ns_vpp {
namespace {

// Rounds half up in 64 bits, saturating far beyond any picture size; a value
// that is not a number reads as 0. Framing arithmetic on a degenerate history
// (a face box of no size makes the zoom infinite) stays defined.
int64_t round_half_up(float v) {
    if (std::isnan(v)) return 0;
    constexpr double kLimit = 1e12;
    // 2.5 becomes 3 and -2.5 becomes -2. The clamp comes before the cast because converting an
    // infinite value to an integer is undefined.
    return static_cast<int64_t>(std::clamp(std::floor(static_cast<double>(v) + 0.5), -kLimit, kLimit));
}

// Face boxes are in picture units (0 to 1 across the picture). A coordinate
// that is not finite or lies far outside the picture is not a face; left in,
// its square would overflow the running sums and poison the history for good.
bool usable_box(const rvcFaceBox& b) {
    // With this limit a square is at most 1e8, so 300 of them still sum well within float range.
    constexpr float kFar = 1e4f;
    for (float v : {b.left, b.top, b.right, b.bottom})
        if (!std::isfinite(v) || std::fabs(v) > kFar) return false;
    return true;
}

}  // namespace

rvcCAutoFraming* rvcCAutoFraming::Create() { return new (std::nothrow) rvcCAutoFraming(); }

rvcResult rvcCAutoFraming::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    // The parameter number alone decides how the pointer is read, so the caller must pass the
    // matching type. Other numbers are accepted and ignored.
    if (param == 0)
        m_iRotation = *static_cast<const int32_t*>(value);
    else if (param == 1) Update(*static_cast<const rvcFaceDetectResult*>(value));
    return 0;
}

rvcResult rvcCAutoFraming::Control(int32_t op, void* a, void* b) {
    if (op != 2) return 0;
    return Frame(static_cast<const rvcFramingRequest*>(a), static_cast<int32_t**>(b));
}

void rvcCAutoFraming::PushSample(history& h, float v) {
    // Adding 255 modulo 300 steps back 45 slots: for i = 10 it gives 265. That is the sample
    // leaving the short window, while slot i itself still holds the one leaving the long window,
    // so both must be read before slot i is overwritten.
    const int32_t i = m_iIndex, j = (m_iIndex + 255) % kHistory;
    h.sum300 = h.sum300 - h.samples[i] + v;
    h.sumSq300 = h.sumSq300 - h.samples[i] * h.samples[i] + v * v;
    h.sum45 = h.sum45 - h.samples[j] + v;
    h.sumSq45 = h.sumSq45 - h.samples[j] * h.samples[j] + v * v;
    h.samples[i] = v;
    h.mean300 = h.sum300 / 300.0f;
    h.variance300 = h.sumSq300 / 300.0f - h.mean300 * h.mean300;
    h.mean45 = h.sum45 / 45.0f;
    h.variance45 = h.sumSq45 / 45.0f - h.mean45 * h.mean45;
}

// Makes the history look as if v had been seen 300 times, so the windows need no warm-up. Means
// and variances are left to the PushSample that follows.
void rvcCAutoFraming::Fill(history& h, float v) {
    for (float& s : h.samples) s = v;
    h.sum300 = 300.0f * v;
    h.sumSq300 = 300.0f * v * v;
    h.sum45 = 45.0f * v;
    h.sumSq45 = 45.0f * v * v;
    h.smoothed = h.target = v;
}

void rvcCAutoFraming::Update(const rvcFaceDetectResult& raw) {
    // The usable entries: at most the 50 the record has, boxes in range only.
    rvcFaceBox faces[rvcFaceDetectResult::kCapacity];
    int32_t n = 0;
    const int32_t count = std::clamp(raw.count, 0, rvcFaceDetectResult::kCapacity);
    for (int32_t i = 0; i < count; ++i)
        if (usable_box(raw.face[i])) faces[n++] = raw.face[i];

    const int32_t newest = m_iIndex;
    // Without a usable face the previous sample is repeated, so the histories keep advancing and
    // settle on the last known place.
    float cx = m_cx.samples[newest], cy = m_cy.samples[newest], w = m_w.samples[newest], h = m_h.samples[newest];
    if (n > 0) {
        const rvcFaceBox* f = nullptr;
        for (int32_t i = 0; i < n && !f; ++i)
            if (static_cast<int32_t>(faces[i].id) == m_iTrackedId) f = &faces[i];
        if (!f) {
            m_iTrackedId = static_cast<int32_t>(faces[0].id);
            f = &faces[0];
        }
        cx = (f->left + f->right) * 0.5f;
        cy = (f->top + f->bottom) * 0.5f;
        w = f->right - f->left;
        h = f->bottom - f->top;
    }
    if (!m_bInitialised) {
        // With no face ever seen, framing starts from the middle of the picture with a face a
        // fifth of its size.
        if (n == 0) cx = cy = 0.5f, w = h = 0.2f;
        m_iIndex = 0;
        Fill(m_cx, cx);
        Fill(m_cy, cy);
        Fill(m_w, w);
        Fill(m_h, h);
        m_fMagX = m_fMagY = 0;
        m_bInitialised = 1;
    }
    // The index moves before the pushes because the four histories share it and PushSample writes
    // at it.
    m_iIndex = (m_iIndex + 1) % kHistory;
    PushSample(m_cx, cx);
    PushSample(m_cy, cy);
    PushSample(m_w, w);
    PushSample(m_h, h);

    auto position = [](history& p, const history& s, float z) {
        p.longChange = p.shortChange = 0;
        // A position counts only when steady, here a deviation under 1/32 across 45 samples. It
        // then moves if it is still on the way to its target, or if its drift exceeds half the
        // shown share less 3/8 of the face size: a share of 0.5 and a face of 0.2 allow 0.175.
        if (p.variance45 < 1.0f / 1024.0f) {
            if ((std::fabs(p.target - p.smoothed) > 0.01f &&
                 (p.mean45 - p.smoothed) * (p.target - p.smoothed) > 0.0f) ||
                std::fabs(p.mean45 - p.smoothed) > z * 0.5f - s.mean45 * 3.0f * 0.125f)
                p.shortChange = 1;
        }
        if (p.variance300 < 1.0f / 2304.0f) p.longChange = std::fabs(p.mean300 - p.target) > z * 0.125f ? 1 : 0;
    };
    position(m_cx, m_w, m_fMagX);
    position(m_cy, m_h, m_fMagY);
    for (history* s : {&m_w, &m_h}) {
        s->longChange = s->shortChange = 0;
        // Size change is relative: over 40% in the short window, or over 20% in the steadier long
        // one. Both raise shortChange, so a size takes mean45 as its target. The 1e-7 guard avoids
        // dividing by zero.
        if (s->variance45 < 1.0f / 9216.0f && s->smoothed > 1e-7f)
            s->shortChange = std::fabs(s->mean45 - s->smoothed) / s->smoothed > 0.4f ? 1 : 0;
        if (s->variance300 < 1.0f / 12544.0f && s->smoothed > 1e-7f &&
            std::fabs(s->mean300 - s->smoothed) / s->smoothed > 0.2f)
            s->shortChange = 1;
    }
    if (m_cx.longChange || m_cx.shortChange || m_cy.longChange || m_cy.shortChange)
        m_cx.shortChange = m_cy.shortChange = 1;
    // A size change retargets the position as well, so zoom and centre move together.
    if (m_w.shortChange || m_h.shortChange) m_cx.shortChange = m_cy.shortChange = m_w.shortChange = m_h.shortChange = 1;
    for (history* s : {&m_cx, &m_cy, &m_w, &m_h}) {
        if (s->shortChange) s->target = s->mean45;
        if (s->longChange) s->target = s->mean300;
        // Each Update covers a sixteenth of the remaining way: from 0.5 toward 0.9 the first step
        // gives 0.525.
        s->smoothed = s->smoothed + (s->target - s->smoothed) * 0.0625f;
    }
}

rvcResult rvcCAutoFraming::Frame(const rvcFramingRequest* r, int32_t** result) {
    if (!r || !result || !*result) return kNullRequest;
    if (r->sx < 0 || r->sy < 0 || r->sw <= 0 || r->sh <= 0 || r->dx < 0 || r->dy < 0 || r->dw <= 0 || r->dh <= 0)
        return kBadRequest;
    const bool turned = m_iRotation != 0 && m_iRotation != 2;
    const float vw = static_cast<float>(turned ? r->dh : r->dw), vh = static_cast<float>(turned ? r->dw : r->dh);
    const float sw = static_cast<float>(r->sw), sh = static_cast<float>(r->sh);
    float kx = 1.0f, ky = 1.0f;
    // kx and ky are the shares of the source covered by the largest crop with the view's shape. A
    // 1920x1080 source in a square view gives kx = 0.5625 and ky = 1.
    if (sw / vw > sh / vh) kx = vw * sh / vh / sw;
    else ky = vh * sw / vw / sh;
    // The zoom at which the crop is 2.3 face sizes along the tighter axis. Continuing that
    // example, a face of 0.2 by 0.2 gives min(1.22, 2.17) = 1.22.
    float z = std::min(kx / (m_w.smoothed * 2.3f), ky / (m_h.smoothed * 2.3f));
    z = std::max(z, 0.3f);
    if (r->mode == 1) z = std::max(z, 1.0f);
    else if (r->mode == 2) z = 1.0f;
    else if (z < 1.0f) z = z * (19.0f / 23.0f) + 4.0f / 23.0f;
    kx = kx / z;
    ky = ky / z;
    m_fMagX = kx;
    m_fMagY = ky;

    float ox = 0, oy = 0;
    if (m_iRotation == 0)
        oy = 0.1f * m_h.smoothed;
    else if (m_iRotation == 2)
        oy = -0.1f * m_h.smoothed;
    else if (m_iRotation == 1)
        ox = 0.1f * m_w.smoothed;
    else
        ox = -0.1f * m_w.smoothed;

    int64_t cw = round_half_up(sw * kx), ch = round_half_up(sh * ky);
    const int64_t cx = round_half_up((m_cx.smoothed + ox) * sw) + r->sx - (cw >> 1);
    const int64_t cy = round_half_up((m_cy.smoothed + oy) * sh) + r->sy - (ch >> 1);

    int32_t drx = r->dx, dry = r->dy, drw = r->dw, drh = r->dh;
    if (!turned) {
        // A crop wider than the source shrinks the drawn width in proportion and centres it: 2400
        // wanted from 1920 turns a width of 1000 into 800, starting 100 further right. A height
        // shortfall is placed against the bottom edge instead.
        if (cw > r->sw) drw = static_cast<int32_t>(int64_t{r->dw} * r->sw / cw), drx = r->dx + (r->dw - drw) / 2;
        if (ch > r->sh) drh = static_cast<int32_t>(int64_t{r->dh} * r->sh / ch), dry = r->dy + (r->dh - drh);
    } else {
        // After a quarter turn the source width runs along the destination height, so the two
        // shortfalls swap axes.
        if (cw > r->sw) drh = static_cast<int32_t>(int64_t{r->dh} * r->sw / cw), dry = r->dy + (r->dh - drh);
        if (ch > r->sh) drw = static_cast<int32_t>(int64_t{r->dw} * r->sh / ch), drx = r->dx + (r->dw - drw) / 2;
    }
    // The crop stays inside the source rectangle, wherever that lies.
    int64_t crx, cry;
    if (cw <= r->sw) crx = std::min(std::max<int64_t>(cx, r->sx), int64_t{r->sx} + r->sw - cw);
    else cw = r->sw, crx = r->sx;
    if (ch <= r->sh) cry = std::min(std::max<int64_t>(cy, r->sy), int64_t{r->sy} + r->sh - ch);
    else ch = r->sh, cry = r->sy;

    const int64_t s_right = int64_t{r->sx} + r->sw, s_bottom = int64_t{r->sy} + r->sh;
    const int64_t d_right = int64_t{r->dx} + r->dw, d_bottom = int64_t{r->dy} + r->dh;
    if (cw < 0 || ch < 0 || crx < r->sx || cry < r->sy || crx + cw > s_right || cry + ch > s_bottom || drx < r->dx ||
        dry < r->dy || int64_t{drx} + drw > d_right || int64_t{dry} + drh > d_bottom)
        return kOutside;
    int32_t* out = *result;
    // Every value is now inside the source or destination rectangle.
    const int32_t values[8] = {static_cast<int32_t>(crx), static_cast<int32_t>(cry), static_cast<int32_t>(cw),
                               static_cast<int32_t>(ch),  drx, dry, drw, drh};
    // The caller's array is written only after the checks above, so a refused request leaves it
    // untouched.
    for (int32_t i = 0; i < 8; ++i) out[i] = values[i];
    return 0;
}

}  // namespace ns_vpp
