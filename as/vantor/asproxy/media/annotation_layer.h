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

// The record handed to the engine's start-annotation operation (natural
// alignment: the engine is a module of this platform).
struct kqr_annotation_start_record {
    uint32_t header = 0x0A00002C;  // the record size (44) in the low 16 bits
    uint8_t reserved1[8] = {};
    int32_t mode = 0;
    const char16_t* text = nullptr;
    int32_t value = 0;
    kqr_annotation_sink* sink = nullptr;
    uint8_t reserved2[8] = {};
};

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
    // The operations the layer passes on unchanged, by number.
    virtual int32_t PassThrough(int32_t operation, int64_t a, int64_t b, int64_t c) = 0;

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

// Pass-through operations, numbered in the order of the layer's table.
enum class AnnotPass : int32_t {
    value64_a = 1, value64_b, none_a, none_b, none_c, value32_a, value32_b, value32_c, value64_c, value64_d,
    value64_e, three_values, value32_d, none_d, value32_e, value64_ignored,
};

class CASAnnoter : public kqr_annotation_sink {
public:
    CASAnnoter() = default;
    ~CASAnnoter() override;
    CASAnnoter(const CASAnnoter&) = delete;
    CASAnnoter& operator=(const CASAnnoter&) = delete;

    void InitAnnoter(CCriticalSection* lock, kqr_annotation_viewer* viewer);
    void UninitAnnoter();
    void ReleaseEngine();

    int32_t StartAnnotation(int32_t mode, int32_t value, const char* text, int32_t reserved, int32_t flags,
                            IASAnnotationObserver* observer);
    int32_t StopAnnotation();
    int32_t SetTool(int32_t tool);
    int32_t GetTool(int32_t* tool);
    int32_t GetToolKind(int32_t tool, int32_t* kind);
    int32_t SetColor(int32_t target, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
    int32_t GetColor(int32_t target, uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha);
    int32_t SetLayout(void* window, const OrreryRect& rect, float scale, int64_t offset);
    int32_t SetColors(const uint8_t colors[3][4]);
    int32_t GetColorEx(uint8_t* red, uint8_t* green, uint8_t* blue, uint8_t* alpha);
    int32_t SetToolStyle(int32_t tool, const OrreryRect& rect, const AnnotationToolStyle& style);
    int32_t GetToolStyle(int32_t tool, OrreryRect* rect, AnnotationToolStyle* style);
    // Pass-throughs; the three-value one takes no lock and does not check for an engine.
    int32_t Pass(AnnotPass operation, int64_t a = 0, int64_t b = 0, int64_t c = 0);
    // Reserved operations.
    int32_t Reserved() { return annot_result::ok; }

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
    // Called after a successful start; the view lays the engine out here.
    virtual void OnLayoutHook() {}

private:
    bool EnsureEngine();

    CCriticalSection* lock_ = nullptr;
    kqr_annotation_viewer* viewer_ = nullptr;
    kqr_annotation_engine* engine_ = nullptr;
    IASAnnotationObserver* observer_ = nullptr;
};

// Style conversions between the layer's and the engine's forms.
kqr_tool_style ToEngineStyle(const AnnotationToolStyle& style);
void FromEngineStyle(const kqr_tool_style& engine, AnnotationToolStyle* style);

}  // namespace Orrery
