/*
 * Draws one quad per gl_case with Mesa's software rasteriser and returns the pixels as reference
 * output. A successful open() makes an OpenGL ES 3 context current on the calling thread and links
 * one program per shader kind; draw() relies on both, so it must follow on that same thread.
 * Within draw() the case goes into a texture-backed framebuffer, through the chosen program, and
 * back out as tight RGBA8 rows. GL objects made for a case are deleted before it returns, while
 * the context and programs are reused by later calls.
 */
#include "tests/compat/gpu/gles_oracle.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include "compat/memory/sanitizers.h"

#if defined(VANTOR_WITH_ASAN)
#include <sanitizer/lsan_interface.h>
// A scope object: leak tracking is off for this thread's allocations until the enclosing block
// ends, so it has to stand at the top of each function that calls into Mesa.
#define ORACLE_OUTSIDE_LEAK_CHECK __lsan::ScopedDisabler no_leak_check_
#else
#define ORACLE_OUTSIDE_LEAK_CHECK
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace gputest {
namespace {

// GLSL ES wants the version directive on the very first line, so the text starts right after the
// opening parenthesis. The three locations match the attribute indices set up in draw().
const char* kVertex = R"(#version 300 es
layout(location = 0) in highp vec4 pos;
layout(location = 1) in highp vec4 col;
layout(location = 2) in highp vec2 tc;
out highp vec4 v_col;
out highp vec2 v_tc;
void main() {
    gl_Position = vec4(pos.x, -pos.y, pos.z, pos.w);
    v_col = col;
    v_tc = tc;
}
)";

// Indexed by gl_case::shader: 0 passes the colour through, 1 samples, 2 samples and multiplies by
// the colour. Reordering either the enum or this array breaks the match.
const char* kFragments[3] = {
    R"(#version 300 es
precision highp float;
in vec4 v_col; in vec2 v_tc; out vec4 o;
void main() { o = v_col; }
)",
    R"(#version 300 es
precision highp float;
uniform highp sampler2D t;
in vec4 v_col; in vec2 v_tc; out vec4 o;
void main() { o = texture(t, v_tc); }
)",
    R"(#version 300 es
precision highp float;
uniform highp sampler2D t;
in vec4 v_col; in vec2 v_tc; out vec4 o;
void main() { o = texture(t, v_tc) * v_col; }
)"};

// Returns 0 when compilation fails; 0 is never a valid shader name, so callers can test the result
// directly.
GLuint compile(GLenum type, const char* src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    return ok ? s : 0;
}

}  // namespace

// Mesa keeps a few allocations for the life of the process; what it
// allocates for the oracle is not the tested code's.
gles_oracle::~gles_oracle() {
    ORACLE_OUTSIDE_LEAK_CHECK;
    // Null when open() was never called or got no display, and then there is nothing to undo.
    if (display_) {
        auto d = static_cast<EGLDisplay>(display_);
        // A context that is still current is only marked for destruction, so it is unbound first.
        eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_) eglDestroyContext(d, static_cast<EGLContext>(context_));
        eglTerminate(d);
        eglReleaseThread();
    }
}

bool gles_oracle::open(std::string& why) {
    ORACLE_OUTSIDE_LEAK_CHECK;
    // Mesa reads these variables while it loads and sets up its driver, so they must be set before
    // the first EGL call below. The final 1 overwrites values inherited from the environment.
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("EGL_PLATFORM", "surfaceless", 1);
    // Drawing on the calling thread only: the leak checker at exit cannot stop
    // the rasteriser threads Mesa keeps for the life of the process.
    setenv("LP_NUM_THREADS", "0", 1);
    // llvmpipe's exact paths: float filtering instead of the 8-bit one, exact
    // level-of-detail (no approximated rho or log2, per pixel, no brilinear).
    setenv("GALLIVM_PERF", "no_aos_sampling,no_rho_approx,no_brilinear,no_quad_lod", 1);
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_display) {
        why = "EGL has no eglGetPlatformDisplayEXT";
        return false;
    }
    EGLDisplay d = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr)) {
        why = "EGL offers no surfaceless display";
        return false;
    }
    // Stored as soon as it is initialised, so the destructor terminates the display even if a
    // later step fails.
    display_ = d;
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint n = 0;
    // A surfaceless display may list no configurations; a context without one draws into FBOs.
    if (!eglChooseConfig(d, attribs, &config, 1, &n) || n < 1) config = EGL_NO_CONFIG_KHR;
    const EGLint ctx_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    EGLContext c = eglCreateContext(d, config, EGL_NO_CONTEXT, ctx_attribs);
    if (c == EGL_NO_CONTEXT || !eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c)) {
        why = "EGL cannot make a surfaceless OpenGL ES 3 context";
        return false;
    }
    context_ = c;
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // Another renderer may filter or round differently, which would make its pixels useless as a
    // reference.
    if (!renderer || !std::strstr(renderer, "llvmpipe")) {
        why = std::string("the EGL renderer is not llvmpipe: ") + (renderer ? renderer : "(none)");
        return false;
    }
    // One vertex shader serves all three programs; its failure is caught by the check inside the
    // loop.
    const GLuint vs = compile(GL_VERTEX_SHADER, kVertex);
    for (int i = 0; i < 3; ++i) {
        const GLuint fs = compile(GL_FRAGMENT_SHADER, kFragments[i]);
        if (!vs || !fs) {
            why = "the oracle's shaders do not compile";
            return false;
        }
        programs_[i] = glCreateProgram();
        glAttachShader(programs_[i], vs);
        glAttachShader(programs_[i], fs);
        glLinkProgram(programs_[i]);
        GLint ok = 0;
        glGetProgramiv(programs_[i], GL_LINK_STATUS, &ok);
        if (!ok) {
            why = "the oracle's programs do not link";
            return false;
        }
    }
    return true;
}

// Needs a positive size, and initial either empty or holding width * height * 4 bytes.
std::vector<uint8_t> gles_oracle::draw(const gl_case& c) {
    ORACLE_OUTSIDE_LEAK_CHECK;
    GLuint target = 0, fbo = 0, tex = 0, vbo = 0, vao = 0;
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, c.width, c.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 c.initial.empty() ? nullptr : c.initial.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    glViewport(0, 0, c.width, c.height);
    if (c.initial.empty()) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    const int p = static_cast<int>(c.program);
    glUseProgram(programs_[p]);
    if (c.program != gl_case::shader::color) {
        glActiveTexture(GL_TEXTURE0);
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // The sized internal format and the upload format must agree: one channel is GL_R8 with
        // GL_RED, two GL_RG8 with GL_RG, anything else RGBA.
        const GLenum internal = c.texture.channels == 1 ? GL_R8 : c.texture.channels == 2 ? GL_RG8 : GL_RGBA8;
        const GLenum format = c.texture.channels == 1 ? GL_RED : c.texture.channels == 2 ? GL_RG : GL_RGBA;
        // Each level halves the size, rounding down but never below 1: a 5x3 texture has levels
        // 5x3, 2x1 and 1x1. Each entry must hold that many tight texels.
        for (size_t l = 0; l < c.texture.levels.size(); ++l)
            glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(l), static_cast<GLint>(internal),
                         std::max(1, c.texture.width >> l), std::max(1, c.texture.height >> l), 0, format,
                         GL_UNSIGNED_BYTE, c.texture.levels[l].data());
        // Sampling stops at the last level supplied, so a partial mip chain is still complete:
        // three levels give a maximum of 2. At least one level is required.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(c.texture.levels.size()) - 1);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(c.texture.min_filter));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(c.texture.mag_filter));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glUniform1i(glGetUniformLocation(programs_[p], "t"), 0);
    }
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(c.quad), c.quad, GL_STATIC_DRAW);
    // The byte offsets fix the layout of vertex: four position floats at 0, four colour floats at
    // 16, two texture coordinates at 32. A change to that struct must be repeated here.
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(vertex), reinterpret_cast<void*>(0));
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, sizeof(vertex), reinterpret_cast<void*>(16));
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(vertex), reinterpret_cast<void*>(32));
    for (GLuint i = 0; i < 3; ++i) glEnableVertexAttribArray(i);
    if (c.scissor) {
        glEnable(GL_SCISSOR_TEST);
        // GL takes an origin and a size, so {2, 1, 6, 4} becomes x 2, y 1, width 4, height 3. The
        // top edge serves as y without flipping because framebuffer row 0 is already the device's
        // top row.
        glScissor(c.scissor_rect[0], c.scissor_rect[1], c.scissor_rect[2] - c.scissor_rect[0],
                  c.scissor_rect[3] - c.scissor_rect[1]);
    } else {
        glDisable(GL_SCISSOR_TEST);
    }
    if (c.blend) {
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        glBlendFuncSeparate(c.blend_src, c.blend_dst, c.blend_src_alpha, c.blend_dst_alpha);
    } else {
        // Context state outlives the call, so a case without blending must undo what an earlier
        // one enabled.
        glDisable(GL_BLEND);
    }
    // Negating y reverses the winding of the triangles, so culling stays off and the quad is drawn
    // whichever way it faces.
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    // As a strip, the corners form triangles 0-1-2 and 1-2-3, so quad must list them in zigzag
    // order, not around the edge.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    std::vector<uint8_t> out(static_cast<size_t>(c.width) * c.height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, c.width, c.height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glDeleteBuffers(1, &vbo);
    glDeleteVertexArrays(1, &vao);
    if (tex) glDeleteTextures(1, &tex);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &target);
    return out;
}

}  // namespace gputest
