/*
 * Puts an annotation engine behind a set of locked calls that answer ok, failed or bad_argument.
 * InitAnnoter supplies the lock and the viewer, and the first StartAnnotation has the viewer make
 * the engine; until then the operations that need an engine answer failed. Most calls take the
 * lock, check for the engine, convert the arguments and fold the engine's answer into a result
 * code. Reports travel the other way, from the engine through the two sink callbacks to the
 * observer given at the start. The engine outlives StopAnnotation and goes with UninitAnnoter, the
 * destructor or a start that runs out of memory.
 */
#include "as/vantor/asproxy/media/annotation_layer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace Orrery {

namespace {

// Holds the view's lock, when there is one, for the scope.
class Guard {
public:
    // A null lock is allowed, so a layer that was never given one still works, without exclusion.
    explicit Guard(CCriticalSection* lock) : lock_(lock) {
        if (lock_ != nullptr) lock_->Enter();
    }
    ~Guard() {
        if (lock_ != nullptr) lock_->Leave();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    CCriticalSection* lock_;
};

// Every non-zero engine answer becomes the same failed code, so the engine's own error number does
// not reach the caller.
int32_t Answer(int32_t engine_result) { return engine_result == 0 ? annot_result::ok : annot_result::failed; }

// Used in both directions, for tools going to the engine and tools coming back: 36 stays 36, while
// 37 and -1 become 0.
int32_t MapTool(int32_t tool) { return tool >= 0 && tool <= 36 ? tool : 0; }

// Targets 0, 1, 2 become 1, 2, 4; others -1.
int32_t MapTarget(int32_t target) { return target == 0 ? 1 : target == 1 ? 2 : target == 2 ? 4 : -1; }

AnnotationColor ColorOf(const uint8_t rgba[4]) {
    AnnotationColor c;
    return AnnotationColor::FromRGBA(c, rgba);
}

// Alpha is a fraction scaled to a byte and cut, not rounded: 0.5 gives 127.5 and so 127. The other
// three channels are cast without scaling.
void BytesOf(const AnnotationColor& c, uint8_t rgba[4]) {
    rgba[0] = static_cast<uint8_t>(c.red);
    rgba[1] = static_cast<uint8_t>(c.green);
    rgba[2] = static_cast<uint8_t>(c.blue);
    rgba[3] = static_cast<uint8_t>(static_cast<int32_t>(c.alpha * 255.0f));
}

}  // namespace

kqr_tool_style ToEngineStyle(const AnnotationToolStyle& s) {
    kqr_tool_style e;
    e.fill = s.fill == 1 ? 1 : 0;
    if (s.line_style >= 0 && s.line_style <= 5) e.style |= static_cast<uint32_t>(s.line_style + 1);
    if (s.start_style >= 0 && s.start_style <= 2) e.style |= static_cast<uint32_t>(s.start_style + 1) << 4;
    if (s.end_style >= 0 && s.end_style <= 2) e.style |= static_cast<uint32_t>(s.end_style + 1) << 8;
    e.line_width = s.line_width;
    e.first = ColorOf(s.first);
    e.second = ColorOf(s.second);
    e.third = ColorOf(s.third);
    e.second_flag = s.second_flag != 0 ? 1 : 0;
    e.third_flag = s.third_flag != 0 ? 1 : 0;
    std::memcpy(e.block, s.block, sizeof e.block);
    e.single = s.single;
    // The comparison is exact: a value other than 0 or the float 0.4f is sent as 0.
    e.value = (s.value == 0.0f || s.value == 0.4f) ? s.value : 0.0f;
    // Bit i becomes options[i], so 0x05 sets entries 0 and 2.
    for (int i = 0; i < 8; ++i) e.options[i] = (s.options >> i & 1) != 0;
    return e;
}

void FromEngineStyle(const kqr_tool_style& e, AnnotationToolStyle* s) {
    s->fill = e.fill != 0 ? 1 : 0;
    const uint32_t line = e.style & 0xF, start = e.style >> 4 & 0xF, end = e.style >> 8 & 0xF;
    if (line >= 1 && line <= 6) s->line_style = static_cast<int32_t>(line - 1);
    if (start >= 1 && start <= 3) s->start_style = static_cast<int32_t>(start - 1);
    if (end >= 1 && end <= 3) s->end_style = static_cast<int32_t>(end - 1);
    s->line_width = e.line_width;
    BytesOf(e.first, s->first);
    BytesOf(e.second, s->second);
    BytesOf(e.third, s->third);
    s->second_flag = e.second_flag != 0 ? 1 : 0;
    s->third_flag = e.third_flag != 0 ? 1 : 0;
    std::memcpy(s->block, e.block, sizeof s->block);
    s->single = e.single;
    s->value = (e.value == 0.0f || e.value == 0.4f) ? e.value : 0.0f;
    // Cleared first because the loop only adds bits.
    s->options = 0;
    for (int i = 0; i < 8; ++i) s->options = static_cast<uint8_t>(s->options | (e.options[i] ? 1u << i : 0u));
}

CASAnnoter::~CASAnnoter() { ReleaseEngine(); }

// Only stores the pointers; no engine is made here. The layer owns neither the lock nor the
// viewer, so both must stay valid for as long as it uses them.
void CASAnnoter::InitAnnoter(CCriticalSection* lock, kqr_annotation_viewer* viewer) {
    lock_ = lock;
    viewer_ = viewer;
    observer_ = nullptr;
}

// Keeps the lock and the viewer, so a later StartAnnotation can make a new engine.
void CASAnnoter::UninitAnnoter() {
    ReleaseEngine();
    observer_ = nullptr;
}

// Stops the engine before giving up the layer's reference. Clearing the pointer makes a second
// call do nothing, as when the destructor follows UninitAnnoter. It takes no lock itself;
// StartAnnotation calls it with the lock held.
void CASAnnoter::ReleaseEngine() {
    if (engine_ == nullptr) return;
    engine_->Stop();
    engine_->Release();
    engine_ = nullptr;
}

// Sets engine_ only after Start has succeeded, so a non-null engine_ is one that was started. An
// engine that refuses to start is released at once, and the next call tries again.
bool CASAnnoter::EnsureEngine() {
    if (engine_ != nullptr) return true;
    if (viewer_ == nullptr) return false;
    const uint8_t params[32] = {};
    kqr_annotation_engine* engine = nullptr;
    // The returned code is not looked at; the pointer, null beforehand, tells whether there is an
    // engine.
    viewer_->CreateAnnotationEngine(params, &engine);
    if (engine == nullptr) return false;
    if (engine->Start() != 0) {
        engine->Release();
        return false;
    }
    engine_ = engine;
    return true;
}

int32_t CASAnnoter::StartAnnotation(int32_t mode, int32_t value, const char* text, int32_t, int32_t flags,
                                    IASAnnotationObserver* observer) {
    Guard hold(lock_);
    if (!EnsureEngine()) return annot_result::failed;
    // Set before the engine starts annotating, so that reports sent during that call already reach
    // the new observer.
    observer_ = observer;
    std::vector<char16_t> wide;
    if (text != nullptr) {
        // The first conversion has no buffer and only measures; the second fills the buffer.
        const int32_t units = Utf8ToUtf16(nullptr, 0, text);
        try {
            // At least one unit is allocated, even for a count of zero or less, so that back()
            // below has an element to set to zero.
            wide.assign(static_cast<size_t>(std::max(units, 1)), 0);
        } catch (const std::bad_alloc&) {
            // Running out of memory gives up the engine as well; the next start makes a new one.
            ReleaseEngine();
            return annot_result::failed;
        }
        Utf8ToUtf16(wide.data(), static_cast<int32_t>(wide.size()), text);
        wide.back() = 0;
    }
    kqr_annotation_start_record record;
    record.mode = mode;
    // Points into `wide`, which like the record lives only until this method returns.
    record.text = text == nullptr ? nullptr : wide.data();
    record.value = value;
    record.sink = this;
    const int32_t r = engine_->StartAnnotation(&record, flags);
    if (r != 0) return annot_result::failed;
    // Runs with the lock still held, and only after the engine accepted the start.
    OnLayoutHook();
    return annot_result::ok;
}

int32_t CASAnnoter::StopAnnotation() {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    const int32_t r = engine_->StopAnnotation();
    // Dropped after the engine's call, so reports sent while stopping still arrive, and dropped
    // whatever the engine answered. The engine itself stays for the next start.
    observer_ = nullptr;
    return Answer(r);
}

int32_t CASAnnoter::SetTool(int32_t tool) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    const int32_t t = MapTool(tool);
    return Answer(engine_->SetTool(t, t));
}

// The engine is checked before the pointer, so a null `tool` without an engine answers failed, not
// bad_argument. The output is written even when the engine fails, and is 0 if the engine left the
// answer alone.
int32_t CASAnnoter::GetTool(int32_t* tool) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    if (tool == nullptr) return annot_result::bad_argument;
    int32_t answer = 0;
    const int32_t r = engine_->GetTool(&answer);
    *tool = MapTool(answer);
    return Answer(r);
}

// Unlike SetTool, hands the tool number over unmapped; only the answer is limited.
int32_t CASAnnoter::GetToolKind(int32_t tool, int32_t* kind) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    if (kind == nullptr) return annot_result::bad_argument;
    int32_t answer = 0;
    const int32_t r = engine_->GetToolKind(tool, &answer);
    *kind = (answer >= 1 && answer <= 3) ? answer : 0;
    return Answer(r);
}

int32_t CASAnnoter::SetColor(int32_t target, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    const int32_t t = MapTarget(target);
    if (t < 0) return annot_result::bad_argument;
    return Answer(engine_->SetColor(t, red, green, blue, alpha));
}

// The caller's pointers go straight to the engine, so all four are required, unlike in GetColorEx.
int32_t CASAnnoter::GetColor(int32_t target, uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    const int32_t t = MapTarget(target);
    if (t < 0 || red == nullptr || green == nullptr || blue == nullptr || alpha == nullptr)
        return annot_result::bad_argument;
    return Answer(engine_->GetColor(t, red, green, blue, alpha));
}

// The offset is passed as given; UpdateLayout shows its packing, x in the low half and y in the
// high half.
int32_t CASAnnoter::SetLayout(void* window, const OrreryRect& rect, float scale, int64_t offset) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    const int32_t copy[4] = {rect.x, rect.y, rect.width, rect.height};
    return Answer(engine_->SetLayout(window, copy, static_cast<double>(scale), offset));
}

int32_t CASAnnoter::SetColors(const uint8_t colors[3][4]) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    // An array parameter is really a pointer, so it can be null.
    if (colors == nullptr) return annot_result::bad_argument;
    const AnnotationColor converted[3] = {ColorOf(colors[0]), ColorOf(colors[1]), ColorOf(colors[2])};
    return Answer(engine_->SetColors(converted));
}

// Reads into a local colour first, which is what lets each output be left out. The outputs given
// are written even if the engine fails.
int32_t CASAnnoter::GetColorEx(uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    AnnotationColor c;
    const int32_t r = engine_->GetColorEx(&c);
    if (red != nullptr) *red = static_cast<uint8_t>(c.red);
    if (green != nullptr) *green = static_cast<uint8_t>(c.green);
    if (blue != nullptr) *blue = static_cast<uint8_t>(c.blue);
    if (alpha != nullptr) *alpha = static_cast<uint8_t>(static_cast<int32_t>(c.alpha * 255.0f));
    return Answer(r);
}

int32_t CASAnnoter::SetToolStyle(int32_t tool, const OrreryRect& rect, const AnnotationToolStyle& style) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    const int32_t copy[4] = {rect.x, rect.y, rect.width, rect.height};
    const kqr_tool_style converted = ToEngineStyle(style);
    return Answer(engine_->SetToolStyle(tool, copy, &converted));
}

// Fills both outputs whatever the engine answers. If it leaves its style untouched, the zero style
// word keeps the caller's line, start and end styles, as FromEngineStyle describes.
int32_t CASAnnoter::GetToolStyle(int32_t tool, OrreryRect* rect, AnnotationToolStyle* style) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    if (rect == nullptr || style == nullptr) return annot_result::bad_argument;
    int32_t r4[4] = {};
    kqr_tool_style e;
    const int32_t r = engine_->GetToolStyle(tool, r4, &e);
    rect->Set(r4[0], r4[1], r4[2], r4[3]);
    FromEngineStyle(e, style);
    return Answer(r);
}

// Runs `call` on the engine while the lock is held. The lambdas below may capture their arguments
// by reference because `call` finishes before this returns.
template <class Call>
int32_t CASAnnoter::Forward(Call call) {
    Guard hold(lock_);
    if (engine_ == nullptr) return annot_result::failed;
    return Answer(call(*engine_));
}

int32_t CASAnnoter::PassThrough1(int64_t v) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough1(v); });
}
int32_t CASAnnoter::PassThrough2(int64_t v, int32_t extra) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough2(v, extra); });
}
int32_t CASAnnoter::PassThrough3() {
    return Forward([](kqr_annotation_engine& e) { return e.PassThrough3(); });
}
int32_t CASAnnoter::PassThrough4() {
    return Forward([](kqr_annotation_engine& e) { return e.PassThrough4(); });
}
int32_t CASAnnoter::PassThrough5() {
    return Forward([](kqr_annotation_engine& e) { return e.PassThrough5(); });
}
int32_t CASAnnoter::PassThrough6(int32_t v) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough6(v); });
}
int32_t CASAnnoter::PassThrough7(int32_t v) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough7(v); });
}
int32_t CASAnnoter::PassThrough8(int32_t v) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough8(v); });
}
int32_t CASAnnoter::PassThrough9(int64_t v) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough9(v); });
}
int32_t CASAnnoter::PassThrough10(int64_t v) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough10(v); });
}

int32_t CASAnnoter::PassThrough11(int64_t a, int64_t b, int64_t c) {
    // Takes no lock. The engine is read once; a layer without one answers
    // failed rather than calling through nothing.
    kqr_annotation_engine* engine = engine_;
    return engine == nullptr ? annot_result::failed : Answer(engine->PassThrough11(a, b, c));
}

int32_t CASAnnoter::PassThrough12(int32_t v) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough12(v); });
}
int32_t CASAnnoter::PassThrough13() {
    return Forward([](kqr_annotation_engine& e) { return e.PassThrough13(); });
}
int32_t CASAnnoter::PassThrough14(int32_t v) {
    return Forward([&](kqr_annotation_engine& e) { return e.PassThrough14(v); });
}

int32_t CASAnnoter::PassThrough15(int64_t v) {
    return Forward([&](kqr_annotation_engine& e) {
        e.PassThrough15(v);  // its answer does not count
        return 0;
    });
}

// Lays the engine out over the part of the frame visible in the view. View (0, 0, 800, 600) and
// frame (-100, 50, 1000, 700) give the rectangle (0, 50, 800, 550) and the offset x -100, y 0.
// Takes no lock and does nothing without an engine.
void CASAnnoter::UpdateLayout(void* window, const OrreryRect& view, const OrreryRect& frame, float scale) {
    if (engine_ == nullptr) return;
    const int32_t left = std::max(view.x, frame.x);
    const int32_t top = std::max(view.y, frame.y);
    const int32_t right = std::min(view.x + view.width, frame.x + frame.width);
    const int32_t bottom = std::min(view.y + view.height, frame.y + frame.height);
    const int32_t rect[4] = {left, top, right - left, bottom - top};
    // The frame's corner relative to the visible part, so zero or negative. Going through unsigned
    // 32 bits keeps a negative x from spreading its sign into the half that holds y: -100 and 0
    // pack to 0x00000000FFFFFF9C.
    const uint32_t dx = static_cast<uint32_t>(frame.x - left), dy = static_cast<uint32_t>(frame.y - top);
    const int64_t offset = static_cast<int64_t>(uint64_t{dy} << 32 | dx);
    engine_->SetLayout(window, rect, static_cast<double>(scale), offset);
}

void CASAnnoter::UpdateGeometry(void* window, const OrreryRect* window_rect, const OrreryRect* content_rect,
                                float scale) {
    if (window_rect == nullptr || content_rect == nullptr) return;
    // The window takes the place of the view and the content that of the frame, so the offset is
    // the content's.
    UpdateLayout(window, *window_rect, *content_rect, scale);
}

// Passes the report on with the fixed kind 2. Without an observer it is dropped, and the engine
// still gets 0.
int32_t CASAnnoter::OnAnnotationState(int32_t a, int32_t b, int32_t c) {
    if (observer_ != nullptr) observer_->OnAnnotationState(2, a, b, c);
    return 0;
}

// Renumbers the engine's codes for the observer: 0 to 8 stay, 9 to 15 become 10 to 16, and 17 to
// 20 become 18 to 21. Code 16 and those outside 0 to 20 are dropped, and the observer never gets 9
// or 17.
int32_t CASAnnoter::OnAnnotationEvent(int32_t code, int64_t p, int64_t q) {
    int32_t mapped = -1;
    if (code >= 0 && code <= 8) mapped = code;
    else if (code >= 9 && code <= 15) mapped = code + 1;
    else if (code >= 17 && code <= 20) mapped = code + 1;
    if (mapped >= 0 && observer_ != nullptr) observer_->OnAnnotationEvent(mapped, p, q);
    return 0;
}

// Only the exact angles count: 0, 360 and -90 all give 0.
int32_t CASAnnoter::RotationCode(int32_t degrees) {
    return degrees == 90 ? 1 : degrees == 180 ? 2 : degrees == 270 ? 3 : 0;
}

// Codes 7, 8, 9 and 12 fall in gaps of the table and give 0.
int32_t CASAnnoter::FormatCode(int32_t code) {
    switch (code) {
    case 1: return 6;
    case 2: return 7;
    case 3: return 8;
    case 4: return 9;
    case 5: return 2;
    case 6: return 3;
    case 10: return 1;
    case 11: return 10;
    case 13: return 12;
    default: return 0;
    }
}

// The conversions are not interchangeable: 10 gives 5 here but 1 in FormatCode.
int32_t CASAnnoter::PlaneCode(int32_t code) { return code == 7 ? 13 : code == 9 ? 14 : code == 10 ? 5 : 0; }

// Code 7 gives 10 here but 13 in PlaneCode.
int32_t CASAnnoter::SurfaceCode(int32_t code) {
    return code == 1 ? 6 : code == 2 ? 1 : code == 6 ? 11 : code == 7 ? 10 : 0;
}

}  // namespace Orrery
