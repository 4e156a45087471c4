// The annotation layer against a recording engine: what each operation hands
// the engine (start record, mapped tools and colour targets, converted
// styles and colours, layouts), the result codes, the stand-in viewer
// (every operation 0x80000001), and the sink's mapping of engine reports.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/annotation_layer.h"

namespace {

using namespace Orrery;

constexpr int32_t kFailed = static_cast<int32_t>(0x80000001);
// The layer answers this for a bad argument, such as a null output or an unknown colour target,
// and kFailed when there is no engine or the engine reports an error.
constexpr int32_t kBad = static_cast<int32_t>(0x80000003);

// Records what the layer hands over and answers with `result`, so one assignment makes nearly
// every operation fail. Start has its own result, which lets a test fail start-up alone. The
// getters, SetColors and SetToolStyle add nothing to `calls`, so a test that compares the whole
// list sees only the operations that log.
struct FakeEngine final : kqr_annotation_engine {
    std::vector<std::string> calls;
    int32_t start_result = 0;
    int32_t result = 0;
    int32_t tool_answer = 0, kind_answer = 0;
    kqr_annotation_start_record record;
    std::u16string text;
    bool text_null = false;
    int32_t flags = 0;
    int32_t rect[4] = {};
    double scale = 0;
    int64_t offset = 0;
    AnnotationColor colors[3];
    AnnotationColor color_ex{0.5f, 1, 2, 3};
    kqr_tool_style style;
    bool released = false;

    int32_t Start() override { calls.push_back("Start"); return start_result; }
    int32_t Stop() override { calls.push_back("Stop"); return 0; }
    // Only notes the call: the engine is a local of the test, so nothing may delete it here.
    void Release() override { released = true; calls.push_back("Release"); }
    int32_t StartAnnotation(const kqr_annotation_start_record* r, int32_t f) override {
        calls.push_back("StartAnnotation");
        // Copies the struct but not the string behind its `text` pointer, so the string is copied
        // separately below and stays readable after the call returns. `text_null` keeps a null
        // text apart from an empty one.
        record = *r;
        text_null = r->text == nullptr;
        text = r->text == nullptr ? u"" : std::u16string(r->text);
        flags = f;
        return result;
    }
    int32_t StopAnnotation() override { calls.push_back("StopAnnotation"); return result; }
    int32_t SetTool(int32_t a, int32_t b) override { calls.push_back("SetTool " + std::to_string(a) + " " + std::to_string(b)); return result; }
    int32_t GetTool(int32_t* t) override { *t = tool_answer; return result; }
    int32_t GetToolKind(int32_t, int32_t* k) override { *k = kind_answer; return result; }
    int32_t SetColor(int32_t target, uint8_t r, uint8_t g, uint8_t b, uint8_t a) override {
        // The four components are joined without separators: target 1 with 1, 2, 3, 4 gives
        // "SetColor 1 1234".
        calls.push_back("SetColor " + std::to_string(target) + " " + std::to_string(r) + std::to_string(g) + std::to_string(b) + std::to_string(a));
        return result;
    }
    // Hands the target back as the red component, so a test can see which engine target the layer
    // chose. The other three outputs are left untouched.
    int32_t GetColor(int32_t target, uint8_t* r, uint8_t*, uint8_t*, uint8_t*) override { *r = static_cast<uint8_t>(target); return result; }
    // Writes the same `rect` as SetToolStyle, so a test must check it before the next call of
    // either.
    int32_t SetLayout(void*, const int32_t r[4], double s, int64_t o) override {
        calls.push_back("SetLayout");
        std::copy(r, r + 4, rect);
        scale = s;
        offset = o;
        return result;
    }
    int32_t SetColors(const AnnotationColor c[3]) override { std::copy(c, c + 3, colors); return result; }
    int32_t GetColorEx(AnnotationColor* c) override { *c = color_ex; return result; }
    int32_t SetToolStyle(int32_t, const int32_t r[4], const kqr_tool_style* s) override {
        std::copy(r, r + 4, rect);
        style = *s;
        return result;
    }
    // Returns what SetToolStyle stored last, so a set followed by a get runs the layer's
    // conversions in both directions.
    int32_t GetToolStyle(int32_t, int32_t r[4], kqr_tool_style* s) override {
        std::copy(rect, rect + 4, r);
        *s = style;
        return result;
    }
    // Common end of the fifteen pass-through operations. The number goes into the text, so a call
    // forwarded to the wrong operation shows: PassThrough2 with 1099511627776 and 7 logs
    // "Pass2(1099511627776,7)".
    int32_t Pass(int number, const std::string& args) {
        calls.push_back("Pass" + std::to_string(number) + "(" + args + ")");
        return result;
    }
    int32_t PassThrough1(int64_t v) override { return Pass(1, std::to_string(v)); }
    int32_t PassThrough2(int64_t v, int32_t x) override { return Pass(2, std::to_string(v) + "," + std::to_string(x)); }
    int32_t PassThrough3() override { return Pass(3, ""); }
    int32_t PassThrough4() override { return Pass(4, ""); }
    int32_t PassThrough5() override { return Pass(5, ""); }
    int32_t PassThrough6(int32_t v) override { return Pass(6, std::to_string(v)); }
    int32_t PassThrough7(int32_t v) override { return Pass(7, std::to_string(v)); }
    int32_t PassThrough8(int32_t v) override { return Pass(8, std::to_string(v)); }
    int32_t PassThrough9(int64_t v) override { return Pass(9, std::to_string(v)); }
    int32_t PassThrough10(int64_t v) override { return Pass(10, std::to_string(v)); }
    int32_t PassThrough11(int64_t a, int64_t b, int64_t c) override {
        return Pass(11, std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
    }
    int32_t PassThrough12(int32_t v) override { return Pass(12, std::to_string(v)); }
    int32_t PassThrough13() override { return Pass(13, ""); }
    int32_t PassThrough14(int32_t v) override { return Pass(14, std::to_string(v)); }
    int32_t PassThrough15(int64_t v) override { return Pass(15, std::to_string(v)); }
};

// Hands out the test's own engine and counts the requests, which shows whether the layer keeps its
// engine between starts. With no engine set it answers failure and a null output.
struct FakeViewer final : kqr_annotation_viewer {
    FakeEngine* engine = nullptr;
    int created = 0;
    int32_t CreateAnnotationEngine(const uint8_t params[32], kqr_annotation_engine** out) override {
        // The layer must pass a parameter block of 32 zero bytes.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(params[i], 0);
        ++created;
        *out = engine;
        return engine == nullptr ? kFailed : 0;
    }
};

struct Observer final : IASAnnotationObserver {
    std::vector<std::string> seen;
    void OnAnnotationState(int32_t kind, int32_t a, int32_t b, int32_t c) override {
        // The numbers are joined without separators, so kind 2 with 5, 6, 7 reads "state 2567".
        seen.push_back("state " + std::to_string(kind) + std::to_string(a) + std::to_string(b) + std::to_string(c));
    }
    void OnAnnotationEvent(int32_t code, int64_t p, int64_t) override {
        seen.push_back("event " + std::to_string(code) + " " + std::to_string(p));
    }
};

// The layer as the view uses it: the view answers the reference counting.
struct Annoter final : CASAnnoter {
    int hooks = 0;
    // Counts the calls, so that tests can tell a successful start, which runs the hook, from a
    // failed one, which does not.
    void OnLayoutHook() override { ++hooks; }
    ErrorCode QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return err::no_interface;
    }
    // A constant answer with no counting: the tests keep the layer as a local, and its scope alone
    // ends its life.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
};

// Every operation of the interface's table, called through the interface, with
// the engine's call it makes (none for the reserved ones).
struct TableCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    int32_t (*call)(IASAnnoter&);
    const char* engine_call;  // "" for none
};

// The arguments are picked to show damage on the way: 1 << 40 would not survive a 32-bit
// parameter, -5 and -7 check the sign, and 1, 2, 3 check the order.
const TableCase kTable[] = {
    {"PassThrough1", [](IASAnnoter& a) { return a.PassThrough1(-5); }, "Pass1(-5)"},
    {"PassThrough2", [](IASAnnoter& a) { return a.PassThrough2(1LL << 40, 7); }, "Pass2(1099511627776,7)"},
    {"PassThrough3", [](IASAnnoter& a) { return a.PassThrough3(); }, "Pass3()"},
    {"PassThrough4", [](IASAnnoter& a) { return a.PassThrough4(); }, "Pass4()"},
    {"PassThrough5", [](IASAnnoter& a) { return a.PassThrough5(); }, "Pass5()"},
    {"PassThrough6", [](IASAnnoter& a) { return a.PassThrough6(6); }, "Pass6(6)"},
    {"PassThrough7", [](IASAnnoter& a) { return a.PassThrough7(-7); }, "Pass7(-7)"},
    {"PassThrough8", [](IASAnnoter& a) { return a.PassThrough8(8); }, "Pass8(8)"},
    {"PassThrough9", [](IASAnnoter& a) { return a.PassThrough9(9); }, "Pass9(9)"},
    {"PassThrough10", [](IASAnnoter& a) { return a.PassThrough10(10); }, "Pass10(10)"},
    {"PassThrough11", [](IASAnnoter& a) { return a.PassThrough11(1, 2, 3); }, "Pass11(1,2,3)"},
    {"PassThrough12", [](IASAnnoter& a) { return a.PassThrough12(12); }, "Pass12(12)"},
    {"PassThrough13", [](IASAnnoter& a) { return a.PassThrough13(); }, "Pass13()"},
    {"PassThrough14", [](IASAnnoter& a) { return a.PassThrough14(14); }, "Pass14(14)"},
    {"PassThrough15", [](IASAnnoter& a) { return a.PassThrough15(15); }, "Pass15(15)"},
    {"Reserved1", [](IASAnnoter& a) { return a.Reserved1(); }, ""},
    {"Reserved2", [](IASAnnoter& a) { return a.Reserved2(); }, ""},
    {"Reserved3", [](IASAnnoter& a) { return a.Reserved3(); }, ""},
    {"Reserved4", [](IASAnnoter& a) { return a.Reserved4(); }, ""},
    {"Reserved5", [](IASAnnoter& a) { return a.Reserved5(); }, ""},
    {"Reserved6", [](IASAnnoter& a) { return a.Reserved6(); }, ""},
    {"Reserved7", [](IASAnnoter& a) { return a.Reserved7(); }, ""},
    {"Reserved8", [](IASAnnoter& a) { return a.Reserved8(); }, ""},
    {"Reserved9", [](IASAnnoter& a) { return a.Reserved9(); }, ""},
    {"Reserved10", [](IASAnnoter& a) { return a.Reserved10(); }, ""},
    {"Reserved11", [](IASAnnoter& a) { return a.Reserved11(); }, ""},
    {"Reserved12", [](IASAnnoter& a) { return a.Reserved12(); }, ""},
    {"Reserved13", [](IASAnnoter& a) { return a.Reserved13(); }, ""},
    {"Reserved14", [](IASAnnoter& a) { return a.Reserved14(); }, ""},
};

// Without an engine every forwarding operation fails and the reserved ones
// answer 0; with one, each forwards its arguments unchanged to its own engine
// operation and answers by the engine's result, except the last pass-through,
// whose answer is 0 whatever the engine says.
TEST(AnnotationLayer, EveryTableOperationForwardsToItsOwnEngineOperation) {
    // The lock, engine and viewer are declared before the layer, so they are destroyed after it
    // and its pointers stay valid throughout.
    CCriticalSection lock;
    FakeEngine engine;
    FakeViewer viewer;
    viewer.engine = &engine;
    Annoter a;
    a.InitAnnoter(&lock, &viewer);
    IASAnnoter& table = a;
    // InitAnnoter alone creates no engine, so this pass sees the answers from before the first
    // StartAnnotation.
    for (const TableCase& c : kTable) {
        const bool reserved = c.engine_call[0] == 0;
        EXPECT_EQ(c.call(table), reserved ? 0 : kFailed) << c.name << " without an engine";
    }
    ASSERT_EQ(table.StartAnnotation(0, 0, nullptr, 0, 0, nullptr), 0);
    // The second round answers 3, which must come back as kFailed: the layer does not pass the
    // engine's own code on.
    for (int32_t engine_result : {0, 3}) {
        engine.result = engine_result;
        for (const TableCase& c : kTable) {
            // Cleared for each case, so the comparison below proves exactly one engine call, or
            // none for a reserved operation.
            engine.calls.clear();
            const bool reserved = c.engine_call[0] == 0;
            // The exception is found by its name in the table, so renaming that entry would break
            // the expectation.
            const bool ignored = std::string(c.name) == "PassThrough15";
            const int32_t want = reserved || ignored || engine_result == 0 ? 0 : kFailed;
            EXPECT_EQ(c.call(table), want) << c.name << " engine answering " << engine_result;
            EXPECT_EQ(engine.calls, reserved ? std::vector<std::string>{} : std::vector<std::string>{c.engine_call})
                << c.name;
        }
    }
    a.UninitAnnoter();
}

// The start record as the engine reads it: 44 bytes, the fields at the
// offsets of the size word's layout (4-byte boundaries, 64-bit pointers).
TEST(AnnotationLayer, StartRecordLayout) {
    // The fields add up as 4 + 8 + 4 + 8 + 4 + 8 + 8 = 44. With natural alignment the `sink`
    // pointer would move from 28 to 32 and the record would grow.
    EXPECT_EQ(sizeof(kqr_annotation_start_record), 44u);
    EXPECT_EQ(offsetof(kqr_annotation_start_record, reserved1), 4u);
    EXPECT_EQ(offsetof(kqr_annotation_start_record, mode), 12u);
    EXPECT_EQ(offsetof(kqr_annotation_start_record, text), 16u);
    EXPECT_EQ(offsetof(kqr_annotation_start_record, value), 24u);
    EXPECT_EQ(offsetof(kqr_annotation_start_record, sink), 28u);
    EXPECT_EQ(offsetof(kqr_annotation_start_record, reserved2), 36u);
}

TEST(AnnotationLayer, StandInViewerAndNoViewerFailEverything) {
    CCriticalSection lock;
    CStubAnnotationViewer stub;
    // Both casts are needed to give the list a single element type. The stub viewer and a null
    // viewer must look the same to the caller.
    for (kqr_annotation_viewer* viewer : {static_cast<kqr_annotation_viewer*>(&stub), static_cast<kqr_annotation_viewer*>(nullptr)}) {
        Annoter a;
        a.InitAnnoter(&lock, viewer);
        EXPECT_EQ(a.StartAnnotation(1, 2, "x", 0, 0, nullptr), kFailed);
        EXPECT_EQ(a.SetTool(1), kFailed);
        int32_t t = 0;
        EXPECT_EQ(a.GetTool(&t), kFailed);
        EXPECT_EQ(a.StopAnnotation(), kFailed);
        // A start that fails must not run the layout hook.
        EXPECT_EQ(a.hooks, 0);
    }
}

// Follows one engine through two starts, its reports, a stop, a failing start and the final
// release. The order matters, because the hook and observer counts carry over from step to step.
TEST(AnnotationLayer, StartRecordTextAndLayoutHook) {
    CCriticalSection lock;
    FakeEngine engine;
    FakeViewer viewer;
    viewer.engine = &engine;
    Annoter a;
    a.InitAnnoter(&lock, &viewer);
    Observer observer;
    // The UTF-8 input must arrive as UTF-16: the two bytes c3 a9 become one unit, and the four
    // bytes f0 9f 98 80 become a surrogate pair.
    ASSERT_EQ(a.StartAnnotation(3, 44, "caf\xc3\xa9 \xf0\x9f\x98\x80", 0, 9, &observer), 0);
    // The low byte 0x2C is 44, the size of the record.
    EXPECT_EQ(engine.record.header, 0x0A00002Cu);
    EXPECT_EQ(engine.record.mode, 3);
    EXPECT_EQ(engine.record.value, 44);
    kqr_annotation_sink* const sink = engine.record.sink;  // a copy: the field is on a 4-byte boundary
    // The layer registers itself as the engine's sink, not the observer, and so can translate
    // reports before passing them on.
    EXPECT_EQ(sink, static_cast<kqr_annotation_sink*>(&a));
    EXPECT_EQ(engine.text, u"caf\u00e9 \U0001F600");
    EXPECT_EQ(engine.flags, 9);
    EXPECT_EQ(a.hooks, 1);
    ASSERT_EQ(a.StartAnnotation(3, 44, nullptr, 0, 0, &observer), 0);  // the engine is kept
    EXPECT_TRUE(engine.text_null);
    EXPECT_EQ(viewer.created, 1);
    // The engine's reports reach the observer, mapped.
    a.OnAnnotationState(5, 6, 7);
    // The payload is ten times the code sent, so each line below shows its source: 9 arrives as
    // 10, 15 as 16, 17 as 18 and 20 as 21, while 0 and 8 keep their codes. 16, 21 and -1 are
    // dropped.
    for (int32_t code : {0, 8, 9, 15, 16, 17, 20, 21, -1}) a.OnAnnotationEvent(code, code * 10, 0);
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"state 2567", "event 0 0", "event 8 80", "event 10 90",
                                                       "event 16 150", "event 18 170", "event 21 200"}));
    ASSERT_EQ(a.StopAnnotation(), 0);
    a.OnAnnotationState(1, 1, 1);  // the observer is forgotten
    // One state and six events were seen before the stop, and the count must stay at seven.
    EXPECT_EQ(observer.seen.size(), 7u);
    // A failing engine answer.
    engine.result = 5;
    EXPECT_EQ(a.StartAnnotation(1, 1, "a", 0, 0, nullptr), kFailed);
    // Still two, from the two successful starts; the failing one adds nothing.
    EXPECT_EQ(a.hooks, 2);
    a.UninitAnnoter();
    EXPECT_TRUE(engine.released);
}

TEST(AnnotationLayer, EngineThatWillNotStartIsReleased) {
    CCriticalSection lock;
    FakeEngine engine;
    engine.start_result = 1;
    FakeViewer viewer;
    viewer.engine = &engine;
    Annoter a;
    a.InitAnnoter(&lock, &viewer);
    EXPECT_EQ(a.StartAnnotation(1, 1, "a", 0, 0, nullptr), kFailed);
    EXPECT_TRUE(engine.released);
    // The layer must also drop its pointer, or a later operation would call an engine already
    // released.
    EXPECT_FALSE(a.HasEngine());
}

TEST(AnnotationLayer, ToolsColoursStylesAndLayout) {
    CCriticalSection lock;
    FakeEngine engine;
    FakeViewer viewer;
    viewer.engine = &engine;
    Annoter a;
    a.InitAnnoter(&lock, &viewer);
    ASSERT_EQ(a.StartAnnotation(0, 0, nullptr, 0, 0, nullptr), 0);
    // Removes the start-up calls, so the list below holds only tool and colour calls.
    engine.calls.clear();
    EXPECT_EQ(a.SetTool(5), 0);
    // 37 and -1 lie outside the accepted tools and fall back to 0 instead of failing. A tool in
    // range is passed in both arguments, as 5 is.
    EXPECT_EQ(a.SetTool(37), 0);
    EXPECT_EQ(a.SetTool(-1), 0);
    EXPECT_EQ(a.SetColor(0, 1, 2, 3, 4), 0);
    EXPECT_EQ(a.SetColor(2, 1, 2, 3, 4), 0);
    // Targets 0 and 2 reach the engine as 1 and 4; 3 is refused before any engine call, so the
    // list below has no entry for it.
    EXPECT_EQ(a.SetColor(3, 1, 2, 3, 4), kBad);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"SetTool 5 5", "SetTool 0 0", "SetTool 0 0", "SetColor 1 1234",
                                                      "SetColor 4 1234"}));
    int32_t tool = -1, kind = -1;
    EXPECT_EQ(a.GetTool(nullptr), kBad);
    // Answers from the engine are limited too: tool 50 reads as 0 while 36 passes, and further
    // down kind 4 reads as 0 while 3 passes.
    engine.tool_answer = 50;
    EXPECT_EQ(a.GetTool(&tool), 0);
    EXPECT_EQ(tool, 0);
    engine.tool_answer = 36;
    a.GetTool(&tool);
    EXPECT_EQ(tool, 36);
    engine.kind_answer = 4;
    a.GetToolKind(1, &kind);
    EXPECT_EQ(kind, 0);
    engine.kind_answer = 3;
    a.GetToolKind(1, &kind);
    EXPECT_EQ(kind, 3);
    uint8_t r = 0, g = 0, b = 0, al = 0;
    // GetColor needs all four outputs, unlike GetColorEx below, which accepts null for components
    // the caller does not want.
    EXPECT_EQ(a.GetColor(1, &r, &g, &b, nullptr), kBad);
    EXPECT_EQ(a.GetColor(1, &r, &g, &b, &al), 0);
    // The fake returns its target as red, so the layer's target 1 is the engine's 2.
    EXPECT_EQ(r, 2);
    const uint8_t colors[3][4] = {{1, 2, 3, 255}, {4, 5, 6, 0}, {7, 8, 9, 51}};
    EXPECT_EQ(a.SetColors(colors), 0);
    EXPECT_EQ(engine.colors[0].alpha, 1.0f);
    EXPECT_EQ(engine.colors[2].blue, 9);
    // Alpha turns from a byte into a fraction: 51 / 255 is 0.2.
    EXPECT_FLOAT_EQ(engine.colors[2].alpha, 0.2f);
    EXPECT_EQ(a.GetColorEx(&r, nullptr, nullptr, &al), 0);
    EXPECT_EQ(r, 1);
    // The fake's alpha of 0.5 gives 127.5, which is cut to 127, not rounded up.
    EXPECT_EQ(al, 127);

    AnnotationToolStyle style;
    style.fill = 1;
    style.line_style = 2;
    style.start_style = 1;
    style.end_style = 2;
    style.line_width = 7;
    style.first[0] = 200;
    style.first[3] = 255;
    style.value = 0.3f;
    // 0xA5 has bits 0, 2, 5 and 7 set; the engine gets them as separate flags, and reading the
    // style back must pack them into 0xA5 again.
    style.options = 0xA5;
    style.block[511] = 0x42;
    OrreryRect rect;
    rect.Set(1, 2, 3, 4);
    EXPECT_EQ(a.SetToolStyle(1, rect, style), 0);
    EXPECT_EQ(engine.style.fill, 1);
    // The three styles share one word, a hex digit each, and each digit is one above its style: 2,
    // 1 and 2 give 3, 2 and 3, so 0x323.
    EXPECT_EQ(engine.style.style, 0x3u | 0x20u | 0x300u);
    EXPECT_EQ(engine.style.first.red, 200);
    EXPECT_EQ(engine.style.first.alpha, 1.0f);
    EXPECT_EQ(engine.style.value, 0.0f);  // only 0 or 0.4 pass
    EXPECT_TRUE(engine.style.options[0]);
    EXPECT_FALSE(engine.style.options[1]);
    EXPECT_TRUE(engine.style.options[7]);
    AnnotationToolStyle back;
    OrreryRect back_rect;
    // The fake returns the stored engine style, so these checks cover the conversion back: the
    // digits become styles again and alpha 1.0 becomes 255.
    EXPECT_EQ(a.GetToolStyle(1, &back_rect, &back), 0);
    EXPECT_EQ(back.line_style, 2);
    EXPECT_EQ(back.start_style, 1);
    EXPECT_EQ(back.end_style, 2);
    EXPECT_EQ(back.options, 0xA5);
    EXPECT_EQ(back.first[3], 255);
    EXPECT_EQ(back.block[511], 0x42);
    EXPECT_EQ(back_rect.height, 4);

    // Layout: the intersection of view and frame, the frame's offset in it.
    OrreryRect view, frame;
    view.Set(0, 0, 800, 600);
    // Across, -100..900 meets 0..800 in 0..800; down, 50..550 lies inside 0..600. That gives 0,
    // 50, 800, 500. The offset is the frame's corner minus that of the intersection: -100 - 0 and
    // 50 - 50.
    frame.Set(-100, 50, 1000, 500);
    a.UpdateLayout(nullptr, view, frame, 1.5f);
    EXPECT_EQ(engine.rect[0], 0);
    EXPECT_EQ(engine.rect[1], 50);
    EXPECT_EQ(engine.rect[2], 800);
    EXPECT_EQ(engine.rect[3], 500);
    EXPECT_EQ(engine.scale, 1.5);
    EXPECT_EQ(static_cast<int32_t>(engine.offset & 0xFFFFFFFF), -100);
    // The offset holds x in the low 32 bits and y in the high 32. A negative x must not spread its
    // sign upwards, or y would read -1 here.
    EXPECT_EQ(static_cast<int32_t>(engine.offset >> 32), 0);
    // The view's form takes the rectangles by pointer; a missing one changes nothing.
    frame.Set(30, -20, 700, 700);
    a.UpdateGeometry(nullptr, &view, nullptr, 2.0f);
    EXPECT_EQ(engine.scale, 1.5);
    a.UpdateGeometry(nullptr, &view, &frame, 2.0f);
    // Across, 30..730 lies inside the view; down, -20..680 is cut to 0..600. The offset is now 30
    // - 30 = 0 and -20 - 0 = -20, which tests a negative value in the high half.
    EXPECT_EQ(engine.rect[0], 30);
    EXPECT_EQ(engine.rect[1], 0);
    EXPECT_EQ(engine.rect[2], 700);
    EXPECT_EQ(engine.rect[3], 600);
    EXPECT_EQ(engine.scale, 2.0);
    EXPECT_EQ(static_cast<int32_t>(engine.offset & 0xFFFFFFFF), 0);
    EXPECT_EQ(static_cast<int32_t>(engine.offset >> 32), -20);
}

// Checks the static code tables, which need no engine. An input without an entry, such as a
// rotation of 45, gives 0.
TEST(AnnotationLayer, CodeConversions) {
    EXPECT_EQ(CASAnnoter::RotationCode(90), 1);
    EXPECT_EQ(CASAnnoter::RotationCode(270), 3);
    EXPECT_EQ(CASAnnoter::RotationCode(45), 0);
    const int32_t from[] = {1, 2, 3, 4, 5, 6, 10, 11, 13, 7};
    const int32_t to[] = {6, 7, 8, 9, 2, 3, 1, 10, 12, 0};
    // The two arrays are read in step, so an added pair needs an entry in both and a higher bound.
    // The last input, 7, has no mapping and gives 0.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(CASAnnoter::FormatCode(from[i]), to[i]) << from[i];
    EXPECT_EQ(CASAnnoter::PlaneCode(9), 14);
    EXPECT_EQ(CASAnnoter::PlaneCode(1), 0);
    EXPECT_EQ(CASAnnoter::SurfaceCode(6), 11);
    EXPECT_EQ(CASAnnoter::SurfaceCode(3), 0);
}

}  // namespace
