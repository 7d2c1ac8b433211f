// The presenter's GL toolkit: the entry-point loader with its fallback and optional
// entries, render targets, the state and texture guards, program builds with their
// error lines; and every shader compiled by the real driver and by glslangValidator.
#include "host/present/present_gl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "host/present/present_shaders.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

using namespace ps2_present;

namespace {

// Serves only as a valid address to compare; the loader tests never call through it.
void dummyEntry() {}

struct LookupScript {
    int primaryCalls = 0;
    std::set<std::string> primaryBogus;   // answered with 1
    std::set<std::string> missing;        // neither lookup knows it
};

// Answers 1 for bogus names, as some drivers' lookups return small integers instead of null. A
// loader that only tested for null would accept that as a function.
GlProc primaryLookup(const char* name, void* user) {
    auto* s = static_cast<LookupScript*>(user);
    ++s->primaryCalls;
    if (s->missing.count(name)) return nullptr;
    if (s->primaryBogus.count(name)) return reinterpret_cast<GlProc>(std::uintptr_t{1});
    return &dummyEntry;
}

// Calls are not counted here: the caching check only needs to know whether the primary lookup is
// asked again.
GlProc fallbackLookup(const char* name, void* user) {
    auto* s = static_cast<LookupScript*>(user);
    if (s->missing.count(name)) return nullptr;
    return &dummyEntry;
}

}  // namespace

TEST(PresenterGlLoader, BogusAnswersFallBackToTheLibraryExport) {
    LookupScript script;
    // Every name gets the bogus answer, so each pointer in the table can only have come from the
    // fallback.
    for (int i = 0; i < kPresenterGlFunctionCount; ++i) script.primaryBogus.insert(presenterGlFunctionName(i));
    PresenterGl gl;
    EXPECT_TRUE(loadPresenterGlFunctionsWith(gl, primaryLookup, fallbackLookup, &script));
    EXPECT_TRUE(gl.loaderTried);
    EXPECT_EQ(reinterpret_cast<void*>(gl.glGetError), reinterpret_cast<void*>(&dummyEntry));
    EXPECT_EQ(reinterpret_cast<void*>(gl.glUniform2f), reinterpret_cast<void*>(&dummyEntry));
    // Cached: no second lookup.
    const int calls = script.primaryCalls;
    EXPECT_TRUE(loadPresenterGlFunctionsWith(gl, primaryLookup, fallbackLookup, &script));
    // An unchanged count shows that the second load was answered from `gl` itself.
    EXPECT_EQ(script.primaryCalls, calls);
}

TEST(PresenterGlLoader, OptionalEntriesMayBeMissingRequiredMayNot) {
    {
        LookupScript script;
        script.missing = {"glIsTexture", "glIsFramebuffer", "glIsVertexArray", "glIsProgram"};
        PresenterGl gl;
        EXPECT_TRUE(loadPresenterGlFunctionsWith(gl, primaryLookup, fallbackLookup, &script));
        // A missing optional entry stays null, so code using one must test the pointer first.
        EXPECT_EQ(gl.glIsProgram, nullptr);
    }
    for (const char* required : {"glGetError", "glUniform2f", "glGenerateMipmap"}) {
        LookupScript script;
        script.missing = {required};
        // A fresh table for each name, because the result of a load is cached in it.
        PresenterGl gl;
        EXPECT_FALSE(loadPresenterGlFunctionsWith(gl, primaryLookup, fallbackLookup, &script)) << required;
        EXPECT_FALSE(gl.loaderOk);
    }
    // Pins two names to their indices, so that moving either entry in the name table is noticed.
    EXPECT_STREQ(presenterGlFunctionName(0), "glGetError");
    EXPECT_STREQ(presenterGlFunctionName(45), "glUniform2f");
}

TEST(PresenterGlLoader, WithoutAContextNothingLoads) {
    PresenterGl gl;
    EXPECT_FALSE(loadPresenterGlFunctions(gl));
    EXPECT_FALSE(gl.loaderTried);  // a later call with a context still tries
}

class PresenterGlWindow : public hosttest::WindowTest {
protected:
    void SetUp() override {
        hosttest::WindowTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before GL is used without a window.
        if (IsSkipped()) return;
        ASSERT_TRUE(loadPresenterGlFunctions(gl));
    }
    PresenterGl gl;
};

TEST_F(PresenterGlWindow, RenderTargetsAreMadeCompleteOrNotAtAll) {
    RenderTarget t;
    // A zero width is refused and the target stays all zero, with nothing to destroy.
    EXPECT_FALSE(createRenderTarget(gl, t, 0, 16, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, false, 0));
    EXPECT_EQ(t.texture, 0u);
    EXPECT_EQ(t.framebuffer, 0u);
    EXPECT_EQ(t.width, 0);
    const struct { GLint internal; GLenum format; bool mips; } formats[] = {
        {GL_RGBA8, GL_RGBA, false}, {GL_RGBA16F, GL_RGBA, false}, {GL_RG16F, GL_RG, false}, {GL_R16F, GL_RED, true}};
    for (const auto& f : formats) {
        // The same `t` is reused for every format, which works because destroying it sets its
        // fields back to zero.
        ASSERT_TRUE(createRenderTarget(gl, t, 16, 16, f.internal, f.format,
                                       f.internal == GL_RGBA8 ? GL_UNSIGNED_BYTE : GL_HALF_FLOAT, f.mips, 4));
        EXPECT_EQ(t.width, 16);
        EXPECT_TRUE(gl.glIsFramebuffer(t.framebuffer));
        // The name is copied first, because destroying clears it and GL must still be asked
        // whether that texture is gone.
        const uint32_t tex = t.texture;
        destroyRenderTarget(gl, t);
        EXPECT_EQ(t.texture, 0u);
        EXPECT_FALSE(gl.glIsTexture(tex));
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // GL keeps an error until it is read, so this one check covers all the calls in the loop.
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(PresenterGlWindow, StateGuardRestoresStateAndDropsDeletedProgram) {
    const uint32_t program = buildProgram(gl, kFullscreenVertexShader, kCopyFragShader, "copy");
    ASSERT_NE(program, 0u);
    GLuint tex = 0;
    gl.glGenTextures(1, &tex);
    // The values set from here on differ from GL's defaults, so a guard that merely reset
    // everything to defaults would fail the checks below.
    gl.glActiveTexture(GL_TEXTURE3);
    gl.glBindTexture(GL_TEXTURE_2D, tex);
    gl.glActiveTexture(GL_TEXTURE1);
    gl.glUseProgram(program);
    gl.glViewport(1, 2, 30, 40);
    gl.glEnable(GL_BLEND);
    gl.glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    {
        GlStateGuard guard(gl);
        // The guard also puts GL into a known state for drawing: blending is off and all colour
        // channels are writable, although both were set otherwise just above.
        EXPECT_FALSE(gl.glIsEnabled(GL_BLEND));
        GLint mask[4] = {};
        gl.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
        EXPECT_TRUE(mask[1] && mask[3]);
        gl.glViewport(0, 0, 5, 5);
        gl.glActiveTexture(GL_TEXTURE3);
        gl.glBindTexture(GL_TEXTURE_2D, 0);
        // The name must not be made current again when the guard ends; the expected program
        // afterwards is 0.
        gl.glDeleteProgram(program);  // still current: only flagged for deletion
    }
    GLint v[4] = {};
    gl.glGetIntegerv(GL_CURRENT_PROGRAM, v);
    EXPECT_EQ(v[0], 0);
    gl.glGetIntegerv(GL_VIEWPORT, v);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[3], 40);
    EXPECT_TRUE(gl.glIsEnabled(GL_BLEND));
    // The active unit is read before switching to unit 3, since the switch would overwrite it. The
    // switch is needed because the texture binding query answers only for the active unit.
    gl.glGetIntegerv(GL_ACTIVE_TEXTURE, v);
    EXPECT_EQ(v[0], GL_TEXTURE1);
    gl.glActiveTexture(GL_TEXTURE3);
    gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, v);
    EXPECT_EQ(static_cast<GLuint>(v[0]), tex);
    gl.glGetIntegerv(GL_COLOR_WRITEMASK, v);
    EXPECT_FALSE(v[1]);
    // The partial colour mask is undone by hand; left in place, it would keep green and alpha from
    // being written by later drawing.
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glDisable(GL_BLEND);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glDeleteTextures(1, &tex);
}

TEST_F(PresenterGlWindow, TextureGuardSetsAndPutsBackParameters) {
    GLuint tex = 0;
    gl.glGenTextures(1, &tex);
    gl.glBindTexture(GL_TEXTURE_2D, tex);
    // Nearest and repeat are chosen because the guard sets linear and clamp, so both changes can
    // be seen.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    GLint value = 0;
    {
        TextureParamGuard guard(gl, tex, GL_LINEAR);
        // Bound again because the parameter queries read whichever texture is bound, and the
        // guard's own binding is not relied on.
        gl.glBindTexture(GL_TEXTURE_2D, tex);
        gl.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
        EXPECT_EQ(value, GL_LINEAR);
        gl.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
        EXPECT_EQ(value, GL_CLAMP_TO_EDGE);
    }
    gl.glBindTexture(GL_TEXTURE_2D, tex);
    gl.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(value, GL_NEAREST);
    gl.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
    EXPECT_EQ(value, GL_REPEAT);
    {
        TextureParamGuard none(gl, 0, GL_LINEAR);  // touches nothing, binds nothing
        gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
        EXPECT_EQ(static_cast<GLuint>(value), tex);
    }
    // Checked again after the guard has ended, since its destructor must leave the binding alone
    // too.
    gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
    EXPECT_EQ(static_cast<GLuint>(value), tex);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    gl.glDeleteTextures(1, &tex);
}

TEST_F(PresenterGlWindow, BuildErrorsAreReportedWithTheProgramName) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(buildProgram(gl, kFullscreenVertexShader, "#version 330 core\nvoid main() { nope; }\n", "broken"), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[frame-interp] GLSL compile error (broken): "), std::string::npos) << err;
    // The output must be longer than the bare prefix and newline, which proves that the driver's
    // own message is included.
    EXPECT_GT(err.size(), std::string("[frame-interp] GLSL compile error (broken): \n").size());

    testing::internal::CaptureStderr();
    // Compiles, but a program without a main function does not link.
    const char* fs = "#version 330 core\nout vec4 o;\nvoid helper() { o = vec4(1.0); }\n";
    EXPECT_EQ(buildProgram(gl, kFullscreenVertexShader, fs, "unlinked"), 0u);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[frame-interp] GLSL link error (unlinked): "), std::string::npos) << err;
    // Drops any error left by the failed builds, so that a later check does not pick it up.
    gl.glGetError();
}

TEST_F(PresenterGlWindow, EveryShaderCompilesOnTheDriver) {
    for (int i = 0; i < kShaderProgramCount; ++i) {
        const ShaderProgramSource& s = shaderProgramSource(i);
        if (!s.vertex) {
            // The present shader runs with the host layer's default vertex stage.
            hostlayer::Shader shader = hostlayer::LoadShaderFromMemory(nullptr, s.fragment);
            // A failed load is recognised by the default shader's id, not by 0.
            EXPECT_NE(shader.id, hostlayer::rlGetShaderIdDefault()) << s.name;
            // A location of -1 would mean that the uniform is missing or was optimised away.
            EXPECT_GE(hostlayer::GetShaderLocation(shader, "u_texSize"), 0);
            hostlayer::UnloadShader(shader);
            continue;
        }
        const uint32_t program = buildProgram(gl, s.vertex, s.fragment, s.name);
        EXPECT_NE(program, 0u) << s.name;
        if (program) gl.glDeleteProgram(program);
    }
}

// GLSL is a format others read: the reference compiler must accept every stage too.
TEST(PresenterShaders, GlslangValidatorAcceptsEveryStage) {
    const std::string tool = lqtest::onPath("glslangValidator");
    // onPath returns the bare name when the tool is not found. Unlike xdotool, a missing validator
    // fails the test instead of skipping it.
    ASSERT_NE(tool, "glslangValidator") << "glslangValidator not found (Debian package glslang-tools)";
    lqtest::TempDir dir;
    std::set<const char*> vertexDone;
    for (int i = 0; i < kShaderProgramCount; ++i) {
        const ShaderProgramSource& s = shaderProgramSource(i);
        std::vector<std::pair<std::string, const char*>> stages = {{std::string(s.name) + ".frag", s.fragment}};
        // The set compares pointers, not text, so a vertex source shared by several programs is
        // checked once. insert().second is true only the first time.
        if (s.vertex && vertexDone.insert(s.vertex).second) stages.push_back({"fullscreen.vert", s.vertex});
        for (const auto& [file, source] : stages) {
            const auto path = dir / file;
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the validator opens it. The extension, .frag or .vert, tells the tool which
            // stage it is.
            std::ofstream(path) << source;
            const lqtest::ProcessResult r = lqtest::runProcess(tool, {path.string()});
            EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.out << r.err;
        }
    }
}
