// The application-share view's annotation layer (`Orrery::CASAnnoter`): the
// view's user starts and stops annotation, picks tools, colours and styles,
// and the annotation engine of the screen-capture module draws over the
// shared picture. The layer guards each call with the view's lock, converts
// arguments and turns the engine's answers (0 success) into result codes;
// the engine reports back through the layer's sink, which passes the reports
// to the observer the view's user chose.
//
// The engine and its viewer belong to the outside screen-capture module;
// until it exists, `CStubAnnotationViewer` stands in and every operation
// answers 0x80000001. Tests use a recording engine of their own.
//
// Thread: every operation runs under the view's lock, except the
// three-value pass-through, UpdateLayout and the sink callbacks.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/geometry_color_text.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

namespace annot_result {
inline constexpr int32_t ok = 0;
inline constexpr int32_t failed = static_cast<int32_t>(0x80000001);
inline constexpr int32_t bad_argument = static_cast<int32_t>(0x80000003);
}  // namespace annot_result

class kqr_annotation_sink {
public:
    virtual ~kqr_annotation_sink() = default;
    virtual int32_t OnAnnotationState(int32_t a, int32_t b, int32_t c) = 0;
    virtual int32_t OnAnnotationEvent(int32_t code, int64_t p, int64_t q) = 0;
};

// The record handed to the engine's start-annotation operation: 44 bytes,
// its fields on 4-byte boundaries, as its size word says.
#pragma pack(push, 4)
struct kqr_annotation_start_record {
    uint32_t header = 0x0A00002C;  // the record size (44) in the low 16 bits
    uint8_t reserved1[8] = {};
    int32_t mode = 0;
    const char16_t* text = nullptr;
    int32_t value = 0;
    kqr_annotation_sink* sink = nullptr;
    uint8_t reserved2[8] = {};
};
#pragma pack(pop)
static_assert(sizeof(kqr_annotation_start_record) == (0x0A00002C & 0xFFFF));

// The engine's form of a tool style.
struct kqr_tool_style {
    int32_t fill = 0;
    uint32_t style = 0;  // line style 1-6 in bits 0-3, start 0x10-0x30, end 0x100-0x300
    int32_t line_width = 0;
    AnnotationColor first, second, third;
    int32_t second_flag = 0;
    int32_t third_flag = 0;
    uint8_t block[512] = {};
    uint8_t single = 0;
    float value = 0.0f;
    bool options[8] = {};
};

// The layer's form of a tool style.
struct AnnotationToolStyle {
    int32_t fill = 0;
    int32_t line_style = 0;   // 0-5
    int32_t start_style = 0;  // 0-2
    int32_t end_style = 0;    // 0-2
    int32_t line_width = 0;
    uint8_t first[4] = {};  // red, green, blue, alpha
    int32_t second_flag = 0;
    uint8_t second[4] = {};
    int32_t third_flag = 0;
    uint8_t block[512] = {};
    uint8_t single = 0;
    uint8_t third[4] = {};
    float value = 0.0f;  // 0 or 0.4
    uint8_t options = 0;
};

// The annotation engine (one reference held by the layer).
class kqr_annotation_engine {
public:
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;
    virtual void Release() = 0;
    virtual int32_t StartAnnotation(const kqr_annotation_start_record* record, int32_t flags) = 0;
    virtual int32_t StopAnnotation() = 0;
    virtual int32_t SetTool(int32_t a, int32_t b) = 0;
    virtual int32_t GetTool(int32_t* tool) = 0;
    virtual int32_t GetToolKind(int32_t tool, int32_t* kind) = 0;
    virtual int32_t SetColor(int32_t target, uint8_t r, uint8_t g, uint8_t b, uint8_t a) = 0;
    virtual int32_t GetColor(int32_t target, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) = 0;
    virtual int32_t SetLayout(void* window, const int32_t rect[4], double scale, int64_t offset) = 0;
    virtual int32_t SetColors(const AnnotationColor colors[3]) = 0;
    virtual int32_t GetColorEx(AnnotationColor* color) = 0;
    virtual int32_t SetToolStyle(int32_t tool, const int32_t rect[4], const kqr_tool_style* style) = 0;
    virtual int32_t GetToolStyle(int32_t tool, int32_t rect[4], kqr_tool_style* style) = 0;
    // The operations the layer passes on unchanged, one for each of the
    // layer's pass-throughs, of the same shape and number.
    virtual int32_t PassThrough1(int64_t value) = 0;
    virtual int32_t PassThrough2(int64_t value, int32_t extra) = 0;
    virtual int32_t PassThrough3() = 0;
    virtual int32_t PassThrough4() = 0;
    virtual int32_t PassThrough5() = 0;
    virtual int32_t PassThrough6(int32_t value) = 0;
    virtual int32_t PassThrough7(int32_t value) = 0;
    virtual int32_t PassThrough8(int32_t value) = 0;
    virtual int32_t PassThrough9(int64_t value) = 0;
    virtual int32_t PassThrough10(int64_t value) = 0;
    virtual int32_t PassThrough11(int64_t a, int64_t b, int64_t c) = 0;
    virtual int32_t PassThrough12(int32_t value) = 0;
    virtual int32_t PassThrough13() = 0;
    virtual int32_t PassThrough14(int32_t value) = 0;
    virtual int32_t PassThrough15(int64_t value) = 0;

protected:
    ~kqr_annotation_engine() = default;
};

class kqr_annotation_viewer {
public:
    // `params` is a zeroed 32-byte block; the engine comes with one reference.
    virtual int32_t CreateAnnotationEngine(const uint8_t params[32], kqr_annotation_engine** engine) = 0;

protected:
    ~kqr_annotation_viewer() = default;
};

// Stands in for the screen-capture module's viewer: no engine.
class CStubAnnotationViewer final : public kqr_annotation_viewer {
public:
    int32_t CreateAnnotationEngine(const uint8_t*, kqr_annotation_engine** engine) override {
        if (engine != nullptr) *engine = nullptr;
        return annot_result::failed;
    }
};

// What the view's user receives.
class IASAnnotationObserver {
public:
    virtual void OnAnnotationState(int32_t kind, int32_t a, int32_t b, int32_t c) = 0;
    virtual void OnAnnotationEvent(int32_t code, int64_t p, int64_t q) = 0;

protected:
    ~IASAnnotationObserver() = default;
};

inline constexpr IID IID_IASAnnoter{0xD0ED1738, 0x1A3B, 0x4A00, {0xB9, 0x48, 0xCE, 0xC1, 0xA1, 0x85, 0xFD, 0xCA}};

// What the view's user annotates through, in the order of its table. The
// reference-counting operations are the view's. Every operation answers
// annot_result::failed without an engine, otherwise ok or failed by the
// engine's answer, unless said otherwise. A pass-through hands its arguments
// unchanged to the engine's operation of the same number.
class IASAnnoter : public IKplUnknown {
public:
    // Makes sure of the engine, keeps the observer, hands the engine the start
    // record with the text in UTF-16 (null stays null); then lays it out.
    virtual int32_t StartAnnotation(int32_t mode, int32_t value, const char* text, int32_t reserved, int32_t flags,
                                    IASAnnotationObserver* observer) = 0;
    // Forgets the observer.
    virtual int32_t StopAnnotation() = 0;
    virtual int32_t PassThrough1(int64_t value) = 0;
    // Tools 0 to 36; any other is tool 0.
    virtual int32_t SetTool(int32_t tool) = 0;
    virtual int32_t GetTool(int32_t* tool) = 0;
    // Kind 1, 2 or 3; any other answer of the engine is 0.
    virtual int32_t GetToolKind(int32_t tool, int32_t* kind) = 0;
    // Targets 0, 1, 2 (others: bad_argument).
    virtual int32_t SetColor(int32_t target, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) = 0;
    virtual int32_t GetColor(int32_t target, uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha) = 0;
    virtual int32_t PassThrough2(int64_t value, int32_t extra) = 0;
    virtual int32_t PassThrough3() = 0;
    virtual int32_t PassThrough4() = 0;
    virtual int32_t PassThrough5() = 0;
    virtual int32_t PassThrough6(int32_t value) = 0;
    virtual int32_t PassThrough7(int32_t value) = 0;
    virtual int32_t SetLayout(void* window, const OrreryRect& rect, float scale, int64_t offset) = 0;
    // Three colours, red, green, blue, alpha bytes each.
    virtual int32_t SetColors(const uint8_t colors[3][4]) = 0;
    // Each output optional.
    virtual int32_t GetColorEx(uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha) = 0;
    virtual int32_t SetToolStyle(int32_t tool, const OrreryRect& rect, const AnnotationToolStyle& style) = 0;
    virtual int32_t GetToolStyle(int32_t tool, OrreryRect* rect, AnnotationToolStyle* style) = 0;
    virtual int32_t PassThrough8(int32_t value) = 0;
    virtual int32_t PassThrough9(int64_t value) = 0;
    virtual int32_t Reserved1() = 0;
    virtual int32_t Reserved2() = 0;
    virtual int32_t PassThrough10(int64_t value) = 0;
    // Takes no lock (the engine is read once).
    virtual int32_t PassThrough11(int64_t a, int64_t b, int64_t c) = 0;
    virtual int32_t PassThrough12(int32_t value) = 0;
    virtual int32_t Reserved3() = 0;
    virtual int32_t Reserved4() = 0;
    virtual int32_t Reserved5() = 0;
    virtual int32_t Reserved6() = 0;
    virtual int32_t Reserved7() = 0;
    virtual int32_t Reserved8() = 0;
    virtual int32_t Reserved9() = 0;
    virtual int32_t Reserved10() = 0;
    virtual int32_t Reserved11() = 0;
    virtual int32_t Reserved12() = 0;
    virtual int32_t PassThrough13() = 0;
    virtual int32_t PassThrough14(int32_t value) = 0;
    virtual int32_t Reserved13() = 0;
    virtual int32_t Reserved14() = 0;
    // The engine's answer is ignored: ok whenever there is an engine.
    virtual int32_t PassThrough15(int64_t value) = 0;

protected:
    virtual ~IASAnnoter() = default;
    // Called after a successful start; the view lays the engine out here.
    virtual void OnLayoutHook() = 0;
};

// The layer itself; the object that derives from it (the view) answers the
// reference counting and the queries.
class CASAnnoter : public IASAnnoter, public kqr_annotation_sink {
public:
    CASAnnoter() = default;
    ~CASAnnoter() override;
    CASAnnoter(const CASAnnoter&) = delete;
    CASAnnoter& operator=(const CASAnnoter&) = delete;

    void InitAnnoter(CCriticalSection* lock, kqr_annotation_viewer* viewer);
    void UninitAnnoter();
    void ReleaseEngine();

    int32_t StartAnnotation(int32_t mode, int32_t value, const char* text, int32_t reserved, int32_t flags,
                            IASAnnotationObserver* observer) override;
    int32_t StopAnnotation() override;
    int32_t PassThrough1(int64_t value) override;
    int32_t SetTool(int32_t tool) override;
    int32_t GetTool(int32_t* tool) override;
    int32_t GetToolKind(int32_t tool, int32_t* kind) override;
    int32_t SetColor(int32_t target, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) override;
    int32_t GetColor(int32_t target, uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha) override;
    int32_t PassThrough2(int64_t value, int32_t extra) override;
    int32_t PassThrough3() override;
    int32_t PassThrough4() override;
    int32_t PassThrough5() override;
    int32_t PassThrough6(int32_t value) override;
    int32_t PassThrough7(int32_t value) override;
    int32_t SetLayout(void* window, const OrreryRect& rect, float scale, int64_t offset) override;
    int32_t SetColors(const uint8_t colors[3][4]) override;
    int32_t GetColorEx(uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha) override;
    int32_t SetToolStyle(int32_t tool, const OrreryRect& rect, const AnnotationToolStyle& style) override;
    int32_t GetToolStyle(int32_t tool, OrreryRect* rect, AnnotationToolStyle* style) override;
    int32_t PassThrough8(int32_t value) override;
    int32_t PassThrough9(int64_t value) override;
    int32_t Reserved1() override { return annot_result::ok; }
    int32_t Reserved2() override { return annot_result::ok; }
    int32_t PassThrough10(int64_t value) override;
    int32_t PassThrough11(int64_t a, int64_t b, int64_t c) override;
    int32_t PassThrough12(int32_t value) override;
    int32_t Reserved3() override { return annot_result::ok; }
    int32_t Reserved4() override { return annot_result::ok; }
    int32_t Reserved5() override { return annot_result::ok; }
    int32_t Reserved6() override { return annot_result::ok; }
    int32_t Reserved7() override { return annot_result::ok; }
    int32_t Reserved8() override { return annot_result::ok; }
    int32_t Reserved9() override { return annot_result::ok; }
    int32_t Reserved10() override { return annot_result::ok; }
    int32_t Reserved11() override { return annot_result::ok; }
    int32_t Reserved12() override { return annot_result::ok; }
    int32_t PassThrough13() override;
    int32_t PassThrough14(int32_t value) override;
    int32_t Reserved13() override { return annot_result::ok; }
    int32_t Reserved14() override { return annot_result::ok; }
    int32_t PassThrough15(int64_t value) override;

    void UpdateLayout(void* window, const OrreryRect& view, const OrreryRect& frame, float scale);
    // The view's form: the window rectangle and the content rectangle by
    // pointer (either null: nothing happens), then as UpdateLayout.
    void UpdateGeometry(void* window, const OrreryRect* window_rect, const OrreryRect* content_rect, float scale);

    // Sink.
    int32_t OnAnnotationState(int32_t a, int32_t b, int32_t c) override;
    int32_t OnAnnotationEvent(int32_t code, int64_t p, int64_t q) override;

    // Code conversions the layer offers its users (0 for anything else).
    static int32_t RotationCode(int32_t degrees);
    static int32_t FormatCode(int32_t code);
    static int32_t PlaneCode(int32_t code);
    static int32_t SurfaceCode(int32_t code);

    bool HasEngine() const { return engine_ != nullptr; }

protected:
    void OnLayoutHook() override {}

private:
    bool EnsureEngine();
    // Under the lock: failed without an engine, else the engine's answer of `call`.
    template <class Call>
    int32_t Forward(Call call);

    CCriticalSection* lock_ = nullptr;
    kqr_annotation_viewer* viewer_ = nullptr;
    kqr_annotation_engine* engine_ = nullptr;
    IASAnnotationObserver* observer_ = nullptr;
};

// Style conversions between the layer's and the engine's forms.
kqr_tool_style ToEngineStyle(const AnnotationToolStyle& style);
void FromEngineStyle(const kqr_tool_style& engine, AnnotationToolStyle* style);

}  // namespace Orrery
