// Per-frame cost of the Direct3D 11 draw context on the software device,
// 1920 x 1080 I420 frames: upload, convert and present at 1:1, scaled to
// 2560 x 1440 and 1280 x 720, luma doubling of 960 x 540 into 1920 x 1080,
// and the custom blit of 3840 x 2160 into 1280 x 720. The peer is libyuv's
// I420ToARGB (plus ARGBScale for the scaled rows) on one thread. The device
// shades large quads on 1 or 2 row threads. A second column: Mesa's llvmpipe
// (EGL surfaceless, OpenGL ES 3) drawing the same quad the same way (three
// 8-bit planes uploaded, bilinear sampling, the BT.601 limited-range
// conversion in a fragment shader, read back as RGBA) on 1 or 2 threads.
//
// The window background (a 1 x 1 picture stretched over 1920 x 1080 and
// 1280 x 720, as rows and pixel by pixel) against std::fill of as many pixels.
//
// Wall time on every row: the device and the peers draw on threads of their
// own, which the calling thread's CPU time leaves out. Run with
// --benchmark_min_time=2, pinned (taskset), median of three repetitions.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/windows/draw_contracts.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"

using namespace Orrery;
namespace win = compat::win;

namespace {

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// A headless window of the given size with a Direct3D 11 draw context over
// it (none when the context cannot be made); both go with the object.
struct BenchWindow {
    BenchWindow(int w, int h) : rect{0, 0, w, h} {
        win::select_backend(win::backend_choice::headless);
        win::register_class({"D3d11Bench", 0, &proc, 0});
        window = win::create_window(0, "D3d11Bench", u"bench", win::WS_POPUP | win::WS_VISIBLE, 0, 0, w, h, nullptr,
                                    nullptr);
        IDrawContext* raw = nullptr;
        if (MakeDrawCtxD3d11(window, &rect, 0, 0, &raw)) context = com_ptr<IDrawContext>::adopt(raw);
    }
    ~BenchWindow() {
        context.reset();
        win::destroy_window(window);
    }
    BenchWindow(const BenchWindow&) = delete;
    BenchWindow& operator=(const BenchWindow&) = delete;

    const OrreryRect rect;
    win::hwnd window = nullptr;
    com_ptr<IDrawContext> context;
};

std::vector<uint8_t> Frame(int w, int h) {
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<uint8_t>((k * 7 + k / 4099) & 0xFF);
    return f;
}

// args: source w, h; destination w, h; processing kind; update flags.
void BM_D3d11Frame(benchmark::State& state) {
    const int sw = int(state.range(0)), sh = int(state.range(1)), dw = int(state.range(2)), dh = int(state.range(3));
    const int32_t kind = int32_t(state.range(4)), flags = int32_t(state.range(5));
    compat::gpu::machine_model model = compat::gpu::get_machine_model();
    model.row_threads = unsigned(state.range(6));
    compat::gpu::scoped_machine_model threads(model);
    BenchWindow bench(dw, dh);
    if (!bench.context) {
        state.SkipWithError("no Direct3D 11 draw context");
        return;
    }
    const OrreryRect& rect = bench.rect;
    IDrawContext* context = bench.context.get();
    const auto frame = Frame(sw, sh);
    const int32_t size[2] = {sw, sh};
    const OrreryRect valid{0, 0, sw, sh};
    com_ptr<IDrawPicture> picture;
    context->CreatePicture(6, 2, size, &valid, 1, kind, picture.put());
    for (auto _ : state) {
        context->BeginDraw();
        context->SetClipRect(&rect);
        picture->SetFlags(flags);
        picture->UpdateData(frame.data());
        picture->SetDest(&valid, 0, false, false, 255, &rect);
        picture->Draw();
        benchmark::DoNotOptimize(context->Present());
    }
}
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 1920, 1080, 0, 0, 1})->Name("d3d11/1080p_1to1/1_thread")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 1920, 1080, 0, 0, 2})->Name("d3d11/1080p_1to1/2_threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 2560, 1440, 0, 0, 1})->Name("d3d11/1080p_to_1440p/1_thread")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 2560, 1440, 0, 0, 2})->Name("d3d11/1080p_to_1440p/2_threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 1280, 720, 0, 0, 1})->Name("d3d11/1080p_to_720p/1_thread")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 1280, 720, 0, 0, 2})->Name("d3d11/1080p_to_720p/2_threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({960, 540, 1920, 1080, 1, 8, 1})->Name("d3d11/540p_doubled_to_1080p/1_thread")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({960, 540, 1920, 1080, 1, 8, 2})->Name("d3d11/540p_doubled_to_1080p/2_threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({3840, 2160, 1280, 720, 3, 0, 1})->Name("d3d11/2160p_blit_to_720p/1_thread")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Frame)->Args({3840, 2160, 1280, 720, 3, 0, 2})->Name("d3d11/2160p_blit_to_720p/2_threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 1:1 draw of a picture updated once, before the loop: a frame
// without the upload copy, the most that drawing straight from the caller's
// planes could save (the draw reads the textures either way).
void BM_D3d11Redraw(benchmark::State& state) {
    compat::gpu::machine_model model = compat::gpu::get_machine_model();
    model.row_threads = 1;
    compat::gpu::scoped_machine_model threads(model);
    BenchWindow bench(1920, 1080);
    if (!bench.context) {
        state.SkipWithError("no Direct3D 11 draw context");
        return;
    }
    const OrreryRect& rect = bench.rect;
    IDrawContext* context = bench.context.get();
    const auto frame = Frame(1920, 1080);
    const int32_t size[2] = {1920, 1080};
    const OrreryRect valid{0, 0, 1920, 1080};
    com_ptr<IDrawPicture> picture;
    context->CreatePicture(6, 2, size, &valid, 1, 0, picture.put());
    picture->UpdateData(frame.data());
    for (auto _ : state) {
        context->BeginDraw();
        context->SetClipRect(&rect);
        picture->SetDest(&valid, 0, false, false, 255, &rect);
        picture->Draw();
        benchmark::DoNotOptimize(context->Present());
    }
}
BENCHMARK(BM_D3d11Redraw)->Name("d3d11/1080p_1to1_drawn_again/1_thread")->Unit(benchmark::kMillisecond)->UseRealTime();

// The first paint of a video window: its background colour, a 1 x 1 BGRX
// picture stretched over the whole window (what the render context's colour
// objects draw), filled as whole rows or (the last arg 1) shaded pixel by
// pixel. The peer fills the same number of 32-bit pixels with std::fill.
// args: window w, h; pixel by pixel.
void BM_D3d11Background(benchmark::State& state) {
    const int dw = int(state.range(0)), dh = int(state.range(1));
    compat::gpu::machine_model model = compat::gpu::get_machine_model();
    model.row_threads = 1;
    model.pixel_by_pixel = state.range(2) != 0;
    compat::gpu::scoped_machine_model scoped(model);
    BenchWindow bench(dw, dh);
    if (!bench.context) {
        state.SkipWithError("no Direct3D 11 draw context");
        return;
    }
    const OrreryRect& rect = bench.rect;
    IDrawContext* context = bench.context.get();
    const int32_t size[2] = {1, 1};
    const OrreryRect one{0, 0, 1, 1};
    com_ptr<IDrawPicture> picture;
    context->CreatePicture(drawfmt::bgrx32, 0, size, &one, 0, 0, picture.put());
    const uint8_t colour[4] = {0x20, 0x40, 0x60, 0xFF};
    picture->UpdateData(colour);
    picture->SetDest(&one, 0, false, false, 255, &rect);
    for (auto _ : state) {
        context->BeginDraw();
        context->SetClipRect(&rect);
        picture->Draw();
        benchmark::DoNotOptimize(context->Present());
    }
}
BENCHMARK(BM_D3d11Background)->Args({1920, 1080, 0})->Name("d3d11/background_1080p/rows")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Background)->Args({1920, 1080, 1})->Name("d3d11/background_1080p/pixel_by_pixel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Background)->Args({1280, 720, 0})->Name("d3d11/background_720p/rows")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_D3d11Background)->Args({1280, 720, 1})->Name("d3d11/background_720p/pixel_by_pixel")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillPeer(benchmark::State& state) {
    std::vector<uint32_t> pixels(size_t(state.range(0)) * size_t(state.range(1)));
    for (auto _ : state) {
        std::fill(pixels.begin(), pixels.end(), 0xFF604020u);
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_FillPeer)->Args({1920, 1080})->Name("fill/background_1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FillPeer)->Args({1280, 720})->Name("fill/background_720p")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibyuvPeer(benchmark::State& state) {
    const int sw = int(state.range(0)), sh = int(state.range(1)), dw = int(state.range(2)), dh = int(state.range(3));
    const auto frame = Frame(sw, sh);
    std::vector<uint8_t> argb(size_t(sw) * sh * 4), scaled(size_t(dw) * dh * 4);
    for (auto _ : state) {
        libyuv::I420ToARGB(frame.data(), sw, frame.data() + sw * sh, sw / 2, frame.data() + sw * sh * 5 / 4, sw / 2,
                           argb.data(), sw * 4, sw, sh);
        if (dw != sw || dh != sh)
            libyuv::ARGBScale(argb.data(), sw * 4, sw, sh, scaled.data(), dw * 4, dw, dh, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(argb.data());
    }
}
BENCHMARK(BM_LibyuvPeer)->Args({1920, 1080, 1920, 1080})->Name("libyuv/1080p_1to1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvPeer)->Args({1920, 1080, 2560, 1440})->Name("libyuv/1080p_to_1440p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvPeer)->Args({1920, 1080, 1280, 720})->Name("libyuv/1080p_to_720p")->Unit(benchmark::kMillisecond)->UseRealTime();

// The llvmpipe column. Mesa reads its thread count once, when the display
// is first opened, so the thread count is the process's: run the program
// with LP_NUM_THREADS=1 or 2 (default 2) for the two rows.
class LlvmpipeQuad {
public:
    ~LlvmpipeQuad() {
        if (display_ != EGL_NO_DISPLAY) {
            eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
            eglTerminate(display_);
        }
    }
    bool Open(std::string& why) {
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        setenv("EGL_PLATFORM", "surfaceless", 1);
        setenv("LP_NUM_THREADS", "2", 0);
        auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!get_display) return Fail(why, "EGL has no eglGetPlatformDisplayEXT");
        display_ = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr))
            return Fail(why, "EGL offers no surfaceless display");
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint ctx_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ctx_attribs);
        if (context_ == EGL_NO_CONTEXT || !eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
            return Fail(why, "EGL cannot make a surfaceless OpenGL ES 3 context");
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (!renderer || !std::strstr(renderer, "llvmpipe")) return Fail(why, "the EGL renderer is not llvmpipe");
        static const char* const kVertex = R"(#version 300 es
layout(location = 0) in highp vec2 pos;
out highp vec2 tc;
void main() { tc = vec2(pos.x + 1.0, 1.0 - pos.y) * 0.5; gl_Position = vec4(pos, 0.0, 1.0); }
)";
        static const char* const kFragment = R"(#version 300 es
uniform sampler2D ty, tu, tv;
in highp vec2 tc;
out highp vec4 o;
void main() {
    highp float y = 1.164 * (texture(ty, tc).r - 0.0625), cb = texture(tu, tc).r - 0.5, cr = texture(tv, tc).r - 0.5;
    o = vec4(y + 1.596 * cr, y - 0.392 * cb - 0.813 * cr, y + 2.017 * cb, 1.0);
}
)";
        program_ = glCreateProgram();
        for (auto [type, src] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
            const GLuint sh = glCreateShader(type);
            glShaderSource(sh, 1, &src, nullptr);
            glCompileShader(sh);
            GLint ok = 0;
            glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
            if (!ok) return Fail(why, "the quad's shaders do not compile");
            glAttachShader(program_, sh);
        }
        glLinkProgram(program_);
        GLint ok = 0;
        glGetProgramiv(program_, GL_LINK_STATUS, &ok);
        if (!ok) return Fail(why, "the quad's program does not link");
        glUseProgram(program_);
        const char* names[3] = {"ty", "tu", "tv"};
        for (int i = 0; i < 3; ++i) glUniform1i(glGetUniformLocation(program_, names[i]), i);
        return true;
    }
    // Textures for a sw x sh frame and a dw x dh target.
    void Size(int sw, int sh, int dw, int dh) {
        if (fbo_) {  // the previous size's objects
            glDeleteFramebuffers(1, &fbo_);
            glDeleteTextures(1, &target_);
            glDeleteTextures(3, planes_);
            glDeleteBuffers(1, &vbo_);
            glDeleteVertexArrays(1, &vao_);
        }
        glGenTextures(3, planes_);
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, planes_[i]);
            glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8, i ? sw / 2 : sw, i ? sh / 2 : sh);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        glGenTextures(1, &target_);
        glBindTexture(GL_TEXTURE_2D, target_);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, dw, dh);
        glGenFramebuffers(1, &fbo_);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
        static const float quad[8] = {-1, 1, 1, 1, -1, -1, 1, -1};
        glGenVertexArrays(1, &vao_);
        glBindVertexArray(vao_);
        glGenBuffers(1, &vbo_);
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glViewport(0, 0, dw, dh);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        sw_ = sw, sh_ = sh, dw_ = dw, dh_ = dh;
    }
    void Draw(const uint8_t* frame, uint8_t* out) {
        const uint8_t* plane = frame;
        for (int i = 0; i < 3; ++i) {
            const int w = i ? sw_ / 2 : sw_, h = i ? sh_ / 2 : sh_;
            glActiveTexture(GL_TEXTURE0 + i);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, plane);
            plane += size_t(w) * h;
        }
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glReadPixels(0, 0, dw_, dh_, GL_RGBA, GL_UNSIGNED_BYTE, out);
    }

private:
    static bool Fail(std::string& why, const char* what) {
        why = what;
        return false;
    }
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    GLuint program_ = 0, planes_[3] = {0, 0, 0}, target_ = 0, fbo_ = 0, vao_ = 0, vbo_ = 0;
    int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
};

void BM_LlvmpipePeer(benchmark::State& state) {
    const int sw = int(state.range(0)), sh = int(state.range(1)), dw = int(state.range(2)), dh = int(state.range(3));
    static LlvmpipeQuad* gl = nullptr;
    static std::string why;
    if (!gl) {
        gl = new LlvmpipeQuad;
        if (!gl->Open(why)) why = why.empty() ? "llvmpipe is not available" : why;
    }
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    gl->Size(sw, sh, dw, dh);
    const auto frame = Frame(sw, sh);
    std::vector<uint8_t> out(size_t(dw) * dh * 4);
    for (auto _ : state) {
        gl->Draw(frame.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    const char* threads = std::getenv("LP_NUM_THREADS");
    state.SetLabel(std::string("LP_NUM_THREADS=") + (threads ? threads : "?"));
}
BENCHMARK(BM_LlvmpipePeer)->Args({1920, 1080, 1920, 1080})->Name("llvmpipe/1080p_1to1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LlvmpipePeer)->Args({1920, 1080, 2560, 1440})->Name("llvmpipe/1080p_to_1440p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LlvmpipePeer)->Args({1920, 1080, 1280, 720})->Name("llvmpipe/1080p_to_720p")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
