// Batched 2D drawing, textures, screen capture and shaders over OpenGL 3.3 core.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/layer/layer_internal.h"

namespace hostlayer {

namespace detail {

// Turns 2D drawing calls into coloured, textured vertices that wait in the shared state s until
// drawFlush uploads them and issues the GL draws. The camera is applied on the CPU as vertices are
// made, while blend mode, shader and scissor are GL state that holds for a whole batch, so the
// calls that switch them flush first. loadGl has to fill the function table before drawInit builds
// the default shader, buffers and white texture; nothing is drawn until drawInit sets s.ready.
// Texture and shader calls work on GL at once, flushing beforehand where queued vertices still
// depend on the old contents or values.
GlApi gl;

// Fills a local table first and copies it to gl only when all entry points were found, so a failed
// load leaves gl untouched. The loop does not stop at the first gap, which puts all missing names
// in the log. glfwGetProcAddress needs a current GL context.
bool loadGl() {
    GlApi table;
    bool ok = true;
#define HOSTLAYER_GL_LOAD(type, name)                                                   \
    table.name = reinterpret_cast<type>(glfwGetProcAddress(#name));                     \
    if (!table.name) {                                                                  \
        TraceLog(LOG_ERROR, "GL: missing entry point %s", #name);                       \
        ok = false;                                                                     \
    }
    // The macro list expands to one lookup per entry point, using the member name as the GL name,
    // so the two must stay identical.
    HOSTLAYER_GL_FUNCTIONS(HOSTLAYER_GL_LOAD)
#undef HOSTLAYER_GL_LOAD
    if (ok) gl = table;
    return ok;
}

}  // namespace detail

using detail::gl;

namespace {

// Vertices gathered before the batch draws by itself.
constexpr std::size_t kBatchVertexLimit = 6 * 16384;
// Texture units 1 to 4 carry these; unit 0 is reserved for the texture of the draw call itself.
constexpr int kMaxShaderTextures = 4;

// The names of the inputs and of mvp are what buildProgram and fillLocations look up, so a rename
// here has to be made there too. Custom shaders are matched by the same names.
const char* const kDefaultVertexShader = R"(#version 330
in vec3 vertexPosition;
in vec2 vertexTexCoord;
in vec4 vertexColor;
out vec2 fragTexCoord;
out vec4 fragColor;
uniform mat4 mvp;
void main()
{
    fragTexCoord = vertexTexCoord;
    fragColor = vertexColor;
    gl_Position = mvp * vec4(vertexPosition, 1.0);
}
)";

// Untextured shapes use this shader as well: they sample the white texture, which leaves just the
// vertex colour.
const char* const kDefaultFragmentShader = R"(#version 330
in vec2 fragTexCoord;
in vec4 fragColor;
out vec4 finalColor;
uniform sampler2D texture0;
uniform vec4 colDiffuse;
void main()
{
    finalColor = texture(texture0, fragTexCoord) * colDiffuse * fragColor;
}
)";

// Uploaded to GL byte for byte. The attribute pointers in drawInit follow this layout by offset
// and size: five floats and four bytes make 24 bytes per vertex.
struct Vertex {
    float x, y, z;
    float u, v;
    unsigned char r, g, b, a;
};

// A run of consecutive vertices in s.vertices that share primitive mode and texture. Two plain
// rectangles followed by a textured one give the runs {first 0, count 12} and {first 12, count 6}.
struct DrawCall {
    GLenum mode;
    GLuint texture;
    GLint first;
    GLsizei count;
};

// A texture waiting to be bound to a sampler uniform at the next flush. The program is kept
// because uniform locations mean nothing outside the program they came from.
struct BoundSampler {
    GLuint program;
    int loc;
    GLuint texture;
};

// Affine transform of the 2D camera: screen = m * point + t.
struct Affine {
    float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    // Both results are computed before either argument is overwritten, since ny still needs the
    // old x.
    void apply(float& x, float& y) const {
        const float nx = a * x + b * y + tx;
        const float ny = c * x + d * y + ty;
        x = nx;
        y = ny;
    }
};

struct DrawState {
    // Set at the end of drawInit when the GL objects exist; most entry points test it before
    // touching GL.
    bool ready = false;
    GLuint vao = 0;
    GLuint vbo = 0;
    // Allocated size of the vertex buffer in bytes, not the amount in use.
    std::size_t vboBytes = 0;
    GLuint whiteTexture = 0;
    GLuint defaultProgram = 0;
    int defaultLocs[MAX_SHADER_LOCATIONS];
    GLuint program = 0;  // current batch shader
    // A copy of the active shader's location table, so the batch does not depend on the caller's
    // array staying alive.
    int locs[MAX_SHADER_LOCATIONS];
    int blendMode = BLEND_ALPHA;
    // Used by applyBlend only while blendMode is BLEND_CUSTOM.
    int blendSrc = GL_SRC_ALPHA, blendDst = GL_ONE_MINUS_SRC_ALPHA, blendEq = GL_FUNC_ADD;
    Affine camera;
    // Screen sizes are the units of drawing coordinates, render sizes are framebuffer pixels; they
    // can differ on high-DPI displays. Both are kept at 1 or more because they are used as
    // divisors.
    int screenW = 1, screenH = 1, renderW = 1, renderH = 1;
    std::vector<Vertex> vertices;
    std::vector<DrawCall> calls;
    std::vector<BoundSampler> samplers;
    // rlBegin/rlEnd immediate state
    int immMode = 0;
    GLuint immTexture = 0;
    // The colour and texture coordinate set last; rlVertex2f copies them into each new vertex, so
    // they persist across rlBegin and rlEnd.
    Vertex immCurrent{0, 0, 0, 0, 0, 255, 255, 255, 255};
    std::vector<Vertex> immPending;
};

DrawState s;

void refreshSizes() {
    s.screenW = std::max(GetScreenWidth(), 1);
    s.screenH = std::max(GetScreenHeight(), 1);
    s.renderW = std::max(GetRenderWidth(), 1);
    s.renderH = std::max(GetRenderHeight(), 1);
}

// Adds vertices to the batch and extends the last draw call when mode and texture match, otherwise
// starts a new one. Only the last call is considered, since merging with an earlier one would
// change the painting order.
void appendVertices(GLenum mode, GLuint texture, const Vertex* v, int n) {
    if (!s.ready || n <= 0) return;
    // The flush must come before the draw call lookup: it empties both lists, so the new call then
    // starts at vertex 0. A primitive passed in one piece is therefore never split between
    // batches.
    if (s.vertices.size() + static_cast<std::size_t>(n) > kBatchVertexLimit) detail::drawFlush();
    if (texture == 0) texture = s.whiteTexture;
    if (s.calls.empty() || s.calls.back().mode != mode || s.calls.back().texture != texture) {
        s.calls.push_back(DrawCall{mode, texture, static_cast<GLint>(s.vertices.size()), 0});
    }
    s.vertices.insert(s.vertices.end(), v, v + n);
    s.calls.back().count += n;
}

// Applies the current camera at once, so later camera changes do not move vertices that are
// already queued.
Vertex makeVertex(float x, float y, float u, float v, Color c) {
    s.camera.apply(x, y);
    return Vertex{x, y, 0.0f, u, v, c.r, c.g, c.b, c.a};
}

// Corners in the order top-left, bottom-left, bottom-right, top-right.
void appendQuad(GLuint texture, const Vertex q[4]) {
    // Splits the quad along the diagonal from q[0] to q[2], which gives two triangles and six
    // vertices.
    const Vertex tri[6] = {q[0], q[1], q[2], q[0], q[2], q[3]};
    appendVertices(GL_TRIANGLES, texture, tri, 6);
}

void applyBlend() {
    gl.glEnable(GL_BLEND);
    switch (s.blendMode) {
        case BLEND_CUSTOM:
            gl.glBlendEquation(static_cast<GLenum>(s.blendEq));
            gl.glBlendFunc(static_cast<GLenum>(s.blendSrc), static_cast<GLenum>(s.blendDst));
            break;
        // Any mode other than BLEND_CUSTOM is drawn with ordinary alpha blending.
        default:
            gl.glBlendEquation(GL_FUNC_ADD);
            gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            break;
    }
}

void orthoMatrix(float out[16], float w, float h) {
    // Column-major ortho(0, w, h, 0, -1, 1): y grows downwards like screen coordinates.
    std::memset(out, 0, sizeof(float) * 16);
    // Clip x is 2x/w - 1 and clip y is 1 - 2y/h. With a size of 800 by 600, the point (0, 0) goes
    // to (-1, 1), (400, 300) to (0, 0) and (800, 600) to (1, -1).
    out[0] = 2.0f / w;
    out[5] = -2.0f / h;
    out[10] = -1.0f;
    out[12] = -1.0f;
    out[13] = 1.0f;
    out[15] = 1.0f;
}

// Writes MAX_SHADER_LOCATIONS entries, so locs must have room for that many. Names the program
// does not use stay at -1, which drawFlush takes as a sign to skip the upload.
void fillLocations(GLuint program, int* locs) {
    for (int i = 0; i < MAX_SHADER_LOCATIONS; ++i) locs[i] = -1;
    locs[SHADER_LOC_VERTEX_POSITION] = gl.glGetAttribLocation(program, "vertexPosition");
    locs[SHADER_LOC_VERTEX_TEXCOORD01] = gl.glGetAttribLocation(program, "vertexTexCoord");
    locs[SHADER_LOC_VERTEX_COLOR] = gl.glGetAttribLocation(program, "vertexColor");
    locs[SHADER_LOC_MATRIX_MVP] = gl.glGetUniformLocation(program, "mvp");
    locs[SHADER_LOC_COLOR_DIFFUSE] = gl.glGetUniformLocation(program, "colDiffuse");
    locs[SHADER_LOC_MAP_DIFFUSE] = gl.glGetUniformLocation(program, "texture0");
}

// Returns a shader object that the caller must delete, or 0 after logging the driver's message; a
// failed object is deleted here.
GLuint compileStage(GLenum type, const char* source) {
    const GLuint shader = gl.glCreateShader(type);
    if (!shader) return 0;
    gl.glShaderSource(shader, 1, &source, nullptr);
    gl.glCompileShader(shader);
    GLint ok = GL_FALSE;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        GLint length = 0;
        gl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        // The reported length includes the terminating zero and may be 0, so at least one byte is
        // reserved to give GL a valid buffer.
        std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
        gl.glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
        TraceLog(LOG_WARNING, "SHADER: %s stage failed to compile: %s",
                 type == GL_VERTEX_SHADER ? "vertex" : "fragment", log.c_str());
        gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Returns a linked program owned by the caller, or 0 on failure. The fragment stage is not
// compiled once the vertex stage has failed, and whatever was created on the way is deleted on
// each failing path.
GLuint buildProgram(const char* vs, const char* fs) {
    const GLuint v = compileStage(GL_VERTEX_SHADER, vs);
    const GLuint f = v ? compileStage(GL_FRAGMENT_SHADER, fs) : 0;
    if (!v || !f) {
        if (v) gl.glDeleteShader(v);
        return 0;
    }
    const GLuint program = gl.glCreateProgram();
    if (program) {
        gl.glAttachShader(program, v);
        gl.glAttachShader(program, f);
        // Fixed attribute slots let one vertex array serve every shader.
        gl.glBindAttribLocation(program, 0, "vertexPosition");
        // Attribute bindings take effect at link time, so these calls have to stay before
        // glLinkProgram.
        gl.glBindAttribLocation(program, 1, "vertexTexCoord");
        gl.glBindAttribLocation(program, 2, "vertexColor");
        gl.glLinkProgram(program);
        GLint ok = GL_FALSE;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (ok != GL_TRUE) {
            GLint length = 0;
            gl.glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
            std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
            gl.glGetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
            TraceLog(LOG_WARNING, "SHADER: program failed to link: %s", log.c_str());
            gl.glDeleteProgram(program);
            gl.glDeleteShader(v);
            gl.glDeleteShader(f);
            return 0;
        }
    }
    // The linked program no longer needs the stage objects; GL keeps attached shaders until the
    // program itself is deleted.
    gl.glDeleteShader(v);
    gl.glDeleteShader(f);
    return program;
}

// GL can hold several error flags, so one read may not clear them all. The limit of 64 ends the
// loop even if glGetError keeps reporting errors.
void drainGlErrors() {
    for (int i = 0; i < 64 && gl.glGetError() != GL_NO_ERROR; ++i) {
    }
}

// Reads the binding of the active texture unit, so callers can restore it after working on another
// texture.
GLint boundTexture() {
    GLint id = 0;
    gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &id);
    return id;
}

bool imageSizeOk(int w, int h) { return detail::imageSizeOk(w, h); }

struct GlFormat {
    GLint internal;
    GLenum format;
};

// Returns false and leaves out unchanged for other pixel formats. All four accepted formats use
// one byte per channel, which is why the uploads can use GL_UNSIGNED_BYTE throughout.
bool glFormatFor(int format, GlFormat& out) {
    switch (format) {
        case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE: out = {GL_R8, GL_RED}; return true;
        case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA: out = {GL_RG8, GL_RG}; return true;
        case PIXELFORMAT_UNCOMPRESSED_R8G8B8: out = {GL_RGB8, GL_RGB}; return true;
        case PIXELFORMAT_UNCOMPRESSED_R8G8B8A8: out = {GL_RGBA8, GL_RGBA}; return true;
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- batch lifecycle

namespace detail {

// Needs a current GL context and a table filled by loadGl. Returns false when the default shader
// fails to build or a GL object is missing; s.ready then stays false.
bool drawInit() {
    s = DrawState{};
    refreshSizes();
    // Image rows are packed without padding. A row of three RGB pixels takes 9 bytes, but GL's
    // default alignment of 4 would step 12 bytes to the next row.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    s.defaultProgram = buildProgram(kDefaultVertexShader, kDefaultFragmentShader);
    if (!s.defaultProgram) {
        TraceLog(LOG_ERROR, "GL: the default 2D shader does not build");
        return false;
    }
    fillLocations(s.defaultProgram, s.defaultLocs);
    s.program = s.defaultProgram;
    std::memcpy(s.locs, s.defaultLocs, sizeof(s.locs));

    gl.glGenVertexArrays(1, &s.vao);
    gl.glGenBuffers(1, &s.vbo);
    gl.glBindVertexArray(s.vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, s.vbo);
    gl.glEnableVertexAttribArray(0);
    // The vertex array records the buffer bound at this moment together with the layout, so s.vbo
    // has to be bound before the pointer calls.
    gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, x)));
    gl.glEnableVertexAttribArray(1);
    gl.glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, u)));
    gl.glEnableVertexAttribArray(2);
    // GL_TRUE normalises the bytes, so a channel of 255 reaches the shader as 1.0.
    gl.glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, r)));
    gl.glBindVertexArray(0);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);

    // One white texel makes plain shapes work with the textured shader, since multiplying by white
    // changes nothing. Shapes can then share draw calls with each other.
    const unsigned char white[4] = {255, 255, 255, 255};
    gl.glGenTextures(1, &s.whiteTexture);
    gl.glBindTexture(GL_TEXTURE_2D, s.whiteTexture);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    s.vertices.reserve(4096);
    s.ready = s.vao && s.vbo && s.whiteTexture;
    return s.ready;
}

// Has to run while the GL context is still current. The pointer test covers a table that was never
// loaded, and the zero tests cover an init that stopped halfway. Queued vertices are dropped, not
// drawn.
void drawShutdown() {
    if (gl.glDeleteProgram) {
        if (s.defaultProgram) gl.glDeleteProgram(s.defaultProgram);
        if (s.vbo) gl.glDeleteBuffers(1, &s.vbo);
        if (s.vao) gl.glDeleteVertexArrays(1, &s.vao);
        if (s.whiteTexture) gl.glDeleteTextures(1, &s.whiteTexture);
    }
    // Clearing s also clears ready, so later drawing calls return before they reach the emptied
    // function table.
    s = DrawState{};
    gl = GlApi{};
}

// Picks up window size changes and drops a camera left over from the previous frame. The viewport
// uses render pixels while the projection uses screen units, which scales drawing to the
// framebuffer.
void drawBeginFrame() {
    if (!s.ready) return;
    refreshSizes();
    s.camera = Affine{};
    gl.glViewport(0, 0, s.renderW, s.renderH);
}

// Uploads the queued vertices, draws the runs in order and empties the queues. With no vertices it
// returns early and keeps the queued samplers, so textures set before the first draw of a batch
// are still there for it.
void drawFlush() {
    if (!s.ready) return;
    if (s.vertices.empty()) return;
    gl.glBindVertexArray(s.vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, s.vbo);
    const std::size_t bytes = s.vertices.size() * sizeof(Vertex);
    if (bytes > s.vboBytes) {
        // Growing to at least twice the old size keeps reallocations rare: a buffer of 1000 bytes
        // that must hold 1200 becomes 2000.
        s.vboBytes = std::max(bytes, s.vboBytes * 2);
        gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(s.vboBytes), nullptr, GL_STREAM_DRAW);
    } else {
        // Orphan the old storage so the driver need not wait for the last frame's draws.
        gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(s.vboBytes), nullptr, GL_STREAM_DRAW);
    }
    gl.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), s.vertices.data());

    gl.glUseProgram(s.program);
    float mvp[16];
    orthoMatrix(mvp, static_cast<float>(s.screenW), static_cast<float>(s.screenH));
    // These uniforms are sent on each flush because the program or the screen size may have
    // changed since the last one.
    if (s.locs[SHADER_LOC_MATRIX_MVP] >= 0) gl.glUniformMatrix4fv(s.locs[SHADER_LOC_MATRIX_MVP], 1, GL_FALSE, mvp);
    if (s.locs[SHADER_LOC_COLOR_DIFFUSE] >= 0) {
        // Tints are already in the vertex colours, so colDiffuse is set to white and stays
        // neutral.
        const float white[4] = {1, 1, 1, 1};
        gl.glUniform4fv(s.locs[SHADER_LOC_COLOR_DIFFUSE], 1, white);
    }
    if (s.locs[SHADER_LOC_MAP_DIFFUSE] >= 0) gl.glUniform1i(s.locs[SHADER_LOC_MAP_DIFFUSE], 0);
    int unit = 1;
    // Units are handed out from 1 upwards to entries of the active program; entries for other
    // programs take no unit.
    for (const BoundSampler& b : s.samplers) {
        if (b.program != s.program || unit > kMaxShaderTextures) continue;
        gl.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        gl.glBindTexture(GL_TEXTURE_2D, b.texture);
        gl.glUniform1i(b.loc, unit);
        ++unit;
    }
    // Unit 0 must be active again before the loop below, which binds each run's texture to the
    // active unit.
    gl.glActiveTexture(GL_TEXTURE0);
    applyBlend();
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_CULL_FACE);
    for (const DrawCall& call : s.calls) {
        gl.glBindTexture(GL_TEXTURE_2D, call.texture);
        gl.glDrawArrays(call.mode, call.first, call.count);
    }
    // Unbinds just the units used above, since unit is one past the last one taken, and then
    // leaves unit 0 active.
    for (int u = unit - 1; u >= 1; --u) {
        gl.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + u));
        gl.glBindTexture(GL_TEXTURE_2D, 0);
    }
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    gl.glBindVertexArray(0);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glUseProgram(0);
    s.vertices.clear();
    s.calls.clear();
    // Sampler bindings last for one drawn batch, and entries of other programs go too. Callers set
    // them again before the next batch.
    s.samplers.clear();
}

void batchRect(float x, float y, float w, float h, Color c) {
    const Vertex q[4] = {makeVertex(x, y, 0, 0, c), makeVertex(x, y + h, 0, 1, c),
                         makeVertex(x + w, y + h, 1, 1, c), makeVertex(x + w, y, 1, 0, c)};
    appendQuad(s.whiteTexture, q);
}

}  // namespace detail

void rlDrawRenderBatchActive() { detail::drawFlush(); }
// Gives 0 before drawInit. LoadShaderFromMemory returns this id on failure, so comparing against
// it reveals a failed load.
unsigned int rlGetShaderIdDefault() { return s.defaultProgram; }
unsigned int rlGetTextureIdDefault() { return s.whiteTexture; }

void rlSetBlendFactors(int glSrcFactor, int glDstFactor, int glEquation) {
    // Queued vertices depend on these factors only in custom mode; in other modes the values are
    // just stored for later.
    if (s.blendMode == BLEND_CUSTOM) detail::drawFlush();
    s.blendSrc = glSrcFactor;
    s.blendDst = glDstFactor;
    s.blendEq = glEquation;
}

// The batch never culls (flipped rectangles wind the other way); these only keep the GL
// state that callers with their own GL code expect.
void rlEnableBackfaceCulling() {
    if (s.ready) gl.glEnable(GL_CULL_FACE);
}
void rlDisableBackfaceCulling() {
    if (s.ready) gl.glDisable(GL_CULL_FACE);
}
// The raw scissor calls do not flush. Queued vertices are drawn under the state in force at the
// next flush, so rlDrawRenderBatchActive has to be called first where earlier drawing must keep
// the old state.
void rlEnableScissorTest() {
    if (s.ready) gl.glEnable(GL_SCISSOR_TEST);
}
void rlDisableScissorTest() {
    if (s.ready) gl.glDisable(GL_SCISSOR_TEST);
}
// Takes GL's own coordinates, in framebuffer pixels from the bottom-left corner, unlike
// BeginScissorMode. Negative sizes become 0 because GL rejects them.
void rlScissor(int x, int y, int width, int height) {
    if (s.ready) gl.glScissor(x, y, std::max(width, 0), std::max(height, 0));
}

void rlBegin(int mode) {
    s.immMode = mode;
    s.immPending.clear();
}

// Vertices of an incomplete primitive are discarded; complete ones went to the batch as soon as
// their last vertex arrived.
void rlEnd() {
    s.immMode = 0;
    s.immPending.clear();
}

// The id is read when a primitive completes, not at each vertex. An id of 0 selects the white
// texture in appendVertices.
void rlSetTexture(unsigned int id) { s.immTexture = id; }

void rlColor4ub(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    s.immCurrent.r = r;
    s.immCurrent.g = g;
    s.immCurrent.b = b;
    s.immCurrent.a = a;
}

void rlTexCoord2f(float x, float y) {
    s.immCurrent.u = x;
    s.immCurrent.v = y;
}

// Collects vertices until a primitive is complete and then hands it to the batch. Calls outside
// rlBegin and rlEnd are ignored, because immMode is 0 there.
void rlVertex2f(float x, float y) {
    if (s.immMode == 0) return;
    Vertex v = s.immCurrent;
    v.x = x;
    v.y = y;
    s.camera.apply(v.x, v.y);
    s.immPending.push_back(v);
    // Modes other than RL_QUADS are treated as triangles.
    const std::size_t need = s.immMode == RL_QUADS ? 4 : 3;
    if (s.immPending.size() < need) return;
    if (s.immMode == RL_QUADS) {
        // Quads are given in drawing order around the rectangle.
        appendQuad(s.immTexture, s.immPending.data());
    } else {
        appendVertices(GL_TRIANGLES, s.immTexture, s.immPending.data(), static_cast<int>(need));
    }
    s.immPending.clear();
}

// ---------------------------------------------------------------- frame state

void ClearBackground(Color color) {
    if (!s.ready) return;
    // Drawing queued before the clear must reach the framebuffer first, or it would appear on top
    // of the cleared background later.
    detail::drawFlush();
    gl.glClearColor(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

// Replaces the current transform, so cameras do not nest. No flush is needed, because queued
// vertices have already been transformed.
void BeginMode2D(Camera2D camera) {
    // screen = (p - target) rotated, scaled by zoom, then moved by offset.
    const float r = camera.rotation * 3.14159265358979f / 180.0f;
    const float cs = std::cos(r) * camera.zoom;
    const float sn = std::sin(r) * camera.zoom;
    Affine m;
    m.a = cs;
    m.b = -sn;
    m.c = sn;
    m.d = cs;
    // Chosen so that target lands on offset. With rotation 0, zoom 2, target (100, 50) and offset
    // (400, 300), tx is 400 - 200 = 200 and ty is 300 - 100 = 200, and the point (100, 50) maps to
    // (400, 300).
    m.tx = camera.offset.x - (cs * camera.target.x - sn * camera.target.y);
    m.ty = camera.offset.y - (sn * camera.target.x + cs * camera.target.y);
    s.camera = m;
}

void EndMode2D() { s.camera = Affine{}; }

void BeginBlendMode(int mode) {
    if (!s.ready) return;
    detail::drawFlush();
    s.blendMode = mode;
}

// Returns to alpha blending whatever was active before, so blend modes do not nest.
void EndBlendMode() { BeginBlendMode(BLEND_ALPHA); }

// Takes screen units from the top-left corner and converts them to framebuffer pixels from the
// bottom-left. The camera is not applied to the rectangle.
void BeginScissorMode(int x, int y, int width, int height) {
    if (!s.ready) return;
    detail::drawFlush();
    const float sx = static_cast<float>(s.renderW) / static_cast<float>(s.screenW);
    const float sy = static_cast<float>(s.renderH) / static_cast<float>(s.screenH);
    gl.glEnable(GL_SCISSOR_TEST);
    // GL wants the lower edge measured from the bottom. With a screen height of 600, a render
    // height of 1200, y 100 and height 200, the edge is (600 - 300) * 2 = 600 and the scissor
    // height is 400.
    gl.glScissor(static_cast<GLint>(std::lround(x * sx)),
                 static_cast<GLint>(std::lround((s.screenH - (y + height)) * sy)),
                 static_cast<GLsizei>(std::lround(std::max(width, 0) * sx)),
                 static_cast<GLsizei>(std::lround(std::max(height, 0) * sy)));
}

void EndScissorMode() {
    if (!s.ready) return;
    detail::drawFlush();
    gl.glDisable(GL_SCISSOR_TEST);
}

void BeginShaderMode(Shader shader) {
    if (!s.ready) return;
    // An id of 0 selects the default shader.
    const GLuint program = shader.id ? shader.id : s.defaultProgram;
    // Selecting the active program again keeps the batch together and leaves s.locs as it is.
    if (program == s.program) return;
    detail::drawFlush();
    s.program = program;
    // Copies the full table, so shader.locs must hold MAX_SHADER_LOCATIONS entries.
    if (shader.locs && shader.id) std::memcpy(s.locs, shader.locs, sizeof(s.locs));
    else std::memcpy(s.locs, s.defaultLocs, sizeof(s.locs));
}

void EndShaderMode() {
    if (!s.ready) return;
    detail::drawFlush();
    // The flush keeps samplers when nothing was queued, so they are cleared here as well.
    s.samplers.clear();
    s.program = s.defaultProgram;
    std::memcpy(s.locs, s.defaultLocs, sizeof(s.locs));
}

// ---------------------------------------------------------------- shapes

void DrawRectangleRec(Rectangle rec, Color color) {
    detail::batchRect(rec.x, rec.y, rec.width, rec.height, color);
}

void DrawRectangle(int x, int y, int width, int height, Color color) {
    detail::batchRect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
                      static_cast<float>(height), color);
}

void DrawRectangleLinesEx(Rectangle rec, float lineThick, Color color) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (!(lineThick > 0.0f)) return;
    // A line thicker than the rectangle is cut to half the shorter side. A 10 by 4 rectangle with
    // thickness 6 gets t = 2, and the top and bottom bars then fill it.
    if (lineThick > rec.width || lineThick > rec.height) {
        lineThick = rec.width > rec.height ? rec.height / 2 : rec.width / 2;
    }
    const float t = lineThick;
    detail::batchRect(rec.x, rec.y, rec.width, t, color);
    detail::batchRect(rec.x, rec.y + rec.height - t, rec.width, t, color);
    // The side bars start below the top bar and end above the bottom one, so translucent corners
    // are not blended twice. At height 50 and t = 2 they are 46 high.
    detail::batchRect(rec.x, rec.y + t, t, rec.height - 2 * t, color);
    detail::batchRect(rec.x + rec.width - t, rec.y + t, t, rec.height - 2 * t, color);
}

void DrawLineEx(Vector2 start, Vector2 end, float thick, Color color) {
    const float dx = end.x - start.x;
    const float dy = end.y - start.y;
    const float len = std::sqrt(dx * dx + dy * dy);
    if (!(len > 0.0f) || !(thick > 0.0f)) return;
    // The direction turned by 90 degrees and scaled to half the thickness; adding and subtracting
    // it at both ends gives the four corners.
    const float nx = -dy / len * thick * 0.5f;
    const float ny = dx / len * thick * 0.5f;
    const Vertex q[4] = {makeVertex(start.x + nx, start.y + ny, 0, 0, color),
                         makeVertex(start.x - nx, start.y - ny, 0, 1, color),
                         makeVertex(end.x - nx, end.y - ny, 1, 1, color),
                         makeVertex(end.x + nx, end.y + ny, 1, 0, color)};
    appendQuad(s.whiteTexture, q);
}

// A line from (2, 3) to (5, 3) runs along y = 3.5 and covers y from 3 to 4, which is exactly one
// pixel row.
void DrawLine(int startX, int startY, int endX, int endY, Color color) {
    // Through pixel centres, one pixel wide.
    DrawLineEx(Vector2{startX + 0.5f, startY + 0.5f}, Vector2{endX + 0.5f, endY + 0.5f}, 1.0f, color);
}

// Draws the source area, in texels, into dest. The point origin inside dest is placed at (dest.x,
// dest.y) and is also the pivot of the rotation, given in degrees. A negative source width or
// height mirrors the picture on that axis.
void DrawTexturePro(Texture texture, Rectangle source, Rectangle dest, Vector2 origin, float rotation,
                    Color tint) {
    if (texture.id == 0 || texture.width <= 0 || texture.height <= 0) return;
    const float w = static_cast<float>(texture.width);
    const float h = static_cast<float>(texture.height);
    bool flipX = false;
    if (source.width < 0) {
        flipX = true;
        source.width = -source.width;
    }
    // The height stays negative, which swaps v0 and v1 further down. With y 0 and height -32, y
    // becomes 32, so v0 is 32 / h and v1 is (32 - 32) / h = 0.
    if (source.height < 0) source.y -= source.height;

    Vector2 tl, tr, bl, br;
    // Skips the trigonometry and keeps edges exactly axis-aligned, free of rounding from sine and
    // cosine.
    if (rotation == 0.0f) {
        const float x = dest.x - origin.x;
        const float y = dest.y - origin.y;
        tl = {x, y};
        tr = {x + dest.width, y};
        bl = {x, y + dest.height};
        br = {x + dest.width, y + dest.height};
    } else {
        const float r = rotation * 3.14159265358979f / 180.0f;
        const float sn = std::sin(r), cs = std::cos(r);
        const float dx = -origin.x, dy = -origin.y;
        auto corner = [&](float ox, float oy) {
            // Rotates an offset from the pivot and then moves it to dest. Since y grows downwards,
            // positive angles turn clockwise: at 90 degrees, the offset (-10, -5) becomes (5,
            // -10).
            return Vector2{dest.x + ox * cs - oy * sn, dest.y + ox * sn + oy * cs};
        };
        tl = corner(dx, dy);
        tr = corner(dx + dest.width, dy);
        bl = corner(dx, dy + dest.height);
        br = corner(dx + dest.width, dy + dest.height);
    }
    // Mirroring swaps the two ends. With x 0 and width -16 in a 64 texel wide texture, u0 is 0.25
    // and u1 is 0.
    const float u0 = flipX ? (source.x + source.width) / w : source.x / w;
    const float u1 = flipX ? source.x / w : (source.x + source.width) / w;
    const float v0 = source.y / h;
    const float v1 = (source.y + source.height) / h;
    const Vertex q[4] = {makeVertex(tl.x, tl.y, u0, v0, tint), makeVertex(bl.x, bl.y, u0, v1, tint),
                         makeVertex(br.x, br.y, u1, v1, tint), makeVertex(tr.x, tr.y, u1, v0, tint)};
    appendQuad(texture.id, q);
}

// ---------------------------------------------------------------- screen capture

Image LoadImageFromScreen() {
    Image image{nullptr, 0, 0, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    if (!s.ready) return image;
    // Queued drawing has to be in the framebuffer before it is read back.
    detail::drawFlush();
    const int w = std::max(GetRenderWidth(), 0);
    const int h = std::max(GetRenderHeight(), 0);
    if (!imageSizeOk(w, h)) return image;
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    auto* data = static_cast<unsigned char*>(std::malloc(row * static_cast<std::size_t>(h)));
    if (!data) return image;
    GLint readFbo = 0;
    gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFbo);
    // Reads from the window even if another framebuffer is bound for reading; that binding is
    // restored afterwards.
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, data);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFbo));
    // GL rows start at the bottom; images start at the top. The window is opaque, so the
    // framebuffer's alpha carries nothing and is made solid.
    std::vector<unsigned char> tmp(row);
    // Swaps rows from both ends towards the middle. With 5 rows, 0 and 4 trade places, then 1 and
    // 3, and row 2 stays where it is.
    for (int y = 0; y < h / 2; ++y) {
        unsigned char* a = data + static_cast<std::size_t>(y) * row;
        unsigned char* b = data + static_cast<std::size_t>(h - 1 - y) * row;
        std::memcpy(tmp.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, tmp.data(), row);
    }
    for (std::size_t i = 3; i < row * static_cast<std::size_t>(h); i += 4) data[i] = 255;
    image.data = data;
    image.width = w;
    image.height = h;
    return image;
}

// ---------------------------------------------------------------- textures

Texture LoadTextureFromImage(Image image) {
    Texture texture{0, 0, 0, 1, image.format};
    GlFormat f{};
    if (!s.ready || !image.data || !imageSizeOk(image.width, image.height) || !glFormatFor(image.format, f)) {
        return texture;
    }
    // Clears older errors, so that the check after the upload reports on this texture alone.
    drainGlErrors();
    const GLint previous = boundTexture();
    GLuint id = 0;
    gl.glGenTextures(1, &id);
    gl.glBindTexture(GL_TEXTURE_2D, id);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, f.internal, image.width, image.height, 0, f.format, GL_UNSIGNED_BYTE,
                    image.data);
    // A one-channel texture would read as red. The swizzle repeats the grey value in green and
    // blue and sets alpha to 1, so the ordinary shader needs no special case.
    if (image.format == PIXELFORMAT_UNCOMPRESSED_GRAYSCALE) {
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_RED);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_ONE);
    } else if (image.format == PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA) {
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_RED);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
        // The second channel holds alpha, which GL stores as green in a two-channel texture.
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_GREEN);
    }
    // Only level 0 is uploaded, so the texture is declared to have no further levels.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    if (gl.glGetError() != GL_NO_ERROR) {
        drainGlErrors();
        gl.glDeleteTextures(1, &id);
        TraceLog(LOG_WARNING, "TEXTURE: %dx%d could not be created", image.width, image.height);
        return texture;
    }
    texture.id = id;
    texture.width = image.width;
    texture.height = image.height;
    return texture;
}

// Replaces the whole picture, so pixels must hold width * height texels in the texture's own
// format, without row padding.
void UpdateTexture(Texture texture, const void* pixels) {
    GlFormat f{};
    if (!s.ready || texture.id == 0 || !pixels || !glFormatFor(texture.format, f)) return;
    detail::drawFlush();  // pending draws of this texture show the old picture
    const GLint previous = boundTexture();
    gl.glBindTexture(GL_TEXTURE_2D, texture.id);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture.width, texture.height, f.format, GL_UNSIGNED_BYTE, pixels);
    gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

void UnloadTexture(Texture texture) {
    if (!s.ready || texture.id == 0) return;
    // Queued draws still refer to this id and must run before it is deleted.
    detail::drawFlush();
    gl.glDeleteTextures(1, &texture.id);
}

void SetTextureFilter(Texture texture, int filter) {
    if (!s.ready || texture.id == 0) return;
    // Filter state belongs to the texture object, so a change would also affect draws that are
    // still queued.
    detail::drawFlush();
    // All filters other than point give linear sampling, with no use of mipmaps.
    const GLint mode = filter == TEXTURE_FILTER_POINT ? GL_NEAREST : GL_LINEAR;
    const GLint previous = boundTexture();
    gl.glBindTexture(GL_TEXTURE_2D, texture.id);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mode);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mode);
    gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

void SetTextureWrap(Texture texture, int wrap) {
    if (!s.ready || texture.id == 0) return;
    detail::drawFlush();
    // Any mode other than clamp repeats the texture.
    const GLint mode = wrap == TEXTURE_WRAP_CLAMP ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    const GLint previous = boundTexture();
    gl.glBindTexture(GL_TEXTURE_2D, texture.id);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, mode);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, mode);
    gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

// ---------------------------------------------------------------- shaders

Shader LoadShaderFromMemory(const char* vsCode, const char* fsCode) {
    Shader shader;
    if (!s.ready) return shader;
    shader.locs = static_cast<int*>(std::malloc(sizeof(int) * MAX_SHADER_LOCATIONS));
    if (!shader.locs) return shader;
    GLuint program = 0;
    if (vsCode || fsCode) {
        program = buildProgram(vsCode ? vsCode : kDefaultVertexShader, fsCode ? fsCode : kDefaultFragmentShader);
    }
    if (!program) {
        // Same convention as a failed load elsewhere: the default shader stands in, and
        // callers tell the failure by comparing with rlGetShaderIdDefault.
        shader.id = s.defaultProgram;
        std::memcpy(shader.locs, s.defaultLocs, sizeof(int) * MAX_SHADER_LOCATIONS);
        return shader;
    }
    shader.id = program;
    fillLocations(program, shader.locs);
    return shader;
}

// Frees the location table in any case, but never deletes the shared default program. The caller's
// copies of the struct then hold dangling pointers.
void UnloadShader(Shader shader) {
    if (s.ready && shader.id != 0 && shader.id != s.defaultProgram) {
        // Draws what is queued with this shader and returns to the default before the program
        // disappears.
        if (s.program == shader.id) EndShaderMode();
        gl.glDeleteProgram(shader.id);
    }
    std::free(shader.locs);
}

int GetShaderLocation(Shader shader, const char* uniformName) {
    if (!s.ready || shader.id == 0 || !uniformName) return -1;
    return gl.glGetUniformLocation(shader.id, uniformName);
}

// value is read as count elements of the given type, floats or ints; an unknown type changes
// nothing. glUniform calls act on the program in use, so the shader is made current for the call
// and the previous one is restored.
void SetShaderValueV(Shader shader, int locIndex, const void* value, int uniformType, int count) {
    if (!s.ready || shader.id == 0 || locIndex < 0 || !value || count < 1) return;
    // Pending draws of this shader must keep the values they were queued with.
    if (shader.id == s.program) detail::drawFlush();
    GLint previous = 0;
    gl.glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
    gl.glUseProgram(shader.id);
    const auto* f = static_cast<const float*>(value);
    const auto* i = static_cast<const int*>(value);
    switch (uniformType) {
        case SHADER_UNIFORM_FLOAT: gl.glUniform1fv(locIndex, count, f); break;
        case SHADER_UNIFORM_VEC2: gl.glUniform2fv(locIndex, count, f); break;
        case SHADER_UNIFORM_VEC3: gl.glUniform3fv(locIndex, count, f); break;
        case SHADER_UNIFORM_VEC4: gl.glUniform4fv(locIndex, count, f); break;
        case SHADER_UNIFORM_INT:
        case SHADER_UNIFORM_SAMPLER2D: gl.glUniform1iv(locIndex, count, i); break;
        case SHADER_UNIFORM_IVEC2: gl.glUniform2iv(locIndex, count, i); break;
        case SHADER_UNIFORM_IVEC3: gl.glUniform3iv(locIndex, count, i); break;
        case SHADER_UNIFORM_IVEC4: gl.glUniform4iv(locIndex, count, i); break;
        default: break;
    }
    gl.glUseProgram(static_cast<GLuint>(previous));
}

void SetShaderValue(Shader shader, int locIndex, const void* value, int uniformType) {
    SetShaderValueV(shader, locIndex, value, uniformType, 1);
}

// Records the texture for the next drawn batch and makes no binding yet; drawFlush binds it if
// this shader is active then. Setting the same location again replaces the earlier texture.
void SetShaderValueTexture(Shader shader, int locIndex, Texture texture) {
    if (!s.ready || shader.id == 0 || locIndex < 0) return;
    if (shader.id == s.program) detail::drawFlush();
    for (BoundSampler& b : s.samplers) {
        if (b.program == shader.id && b.loc == locIndex) {
            b.texture = texture.id;
            return;
        }
    }
    // The list is shared by all programs, so entries for other shaders count towards the limit as
    // well.
    if (static_cast<int>(s.samplers.size()) >= kMaxShaderTextures) {
        TraceLog(LOG_WARNING, "SHADER: more than %d extra textures in one draw", kMaxShaderTextures);
        return;
    }
    s.samplers.push_back(BoundSampler{shader.id, locIndex, texture.id});
}

}  // namespace hostlayer
