// A second opinion on triangle coverage: Mesa's OpenGL rasteriser on a private Xvfb
// server draws the same random triangles, and every pixel whose centre lies clearly
// inside or outside (more than 1/100 pixel from each edge: Mesa snaps vertices to its
// own sub-pixel grid) must agree with ours. Skipped when Xvfb, libX11 or libGL is
// missing, and in sanitizer builds (the GL driver's own allocations would be reported).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/gs/png_dump.h"
#include "tests/gs/triangle_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro of its own, while Clang answers through
// __has_feature. That query sits in a nested #if because a preprocessor without it could not parse
// the call.
#define LQ_TRI_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LQ_TRI_SANITIZED 1
#endif
#endif

namespace {

// The window size. It has to fit on the 640x480 screen that Xvfb is started with.
constexpr int kW = 640, kH = 448;

// The X11 and GL entry points are looked up at run time, so the test binary needs neither library
// to link or start. The headers supply types and constants only. The pointers may be called once
// load has returned true.
struct Gl {
    void* x11 = nullptr;
    void* gl = nullptr;
    Display* (*XOpenDisplay)(const char*) = nullptr;
    int (*XCloseDisplay)(Display*) = nullptr;
    int (*XMapWindow)(Display*, Window) = nullptr;
    int (*XSync)(Display*, Bool) = nullptr;
    Window (*XCreateWindow)(Display*, Window, int, int, unsigned, unsigned, unsigned, int, unsigned, Visual*,
                            unsigned long, XSetWindowAttributes*) = nullptr;
    Colormap (*XCreateColormap)(Display*, Window, Visual*, int) = nullptr;
    XVisualInfo* (*glXChooseVisual)(Display*, int, int*) = nullptr;
    GLXContext (*glXCreateContext)(Display*, XVisualInfo*, GLXContext, Bool) = nullptr;
    Bool (*glXMakeCurrent)(Display*, GLXDrawable, GLXContext) = nullptr;
    void (*glXDestroyContext)(Display*, GLXContext) = nullptr;
    void (*glViewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*glMatrixMode)(GLenum) = nullptr;
    void (*glLoadIdentity)() = nullptr;
    void (*glOrtho)(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble) = nullptr;
    void (*glClearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*glClear)(GLbitfield) = nullptr;
    void (*glColor3ub)(GLubyte, GLubyte, GLubyte) = nullptr;
    void (*glBegin)(GLenum) = nullptr;
    void (*glVertex2f)(GLfloat, GLfloat) = nullptr;
    void (*glEnd)() = nullptr;
    void (*glFinish)() = nullptr;
    void (*glReadBuffer)(GLenum) = nullptr;
    void (*glDrawBuffer)(GLenum) = nullptr;
    void (*glReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*) = nullptr;
    void (*glDisable)(GLenum) = nullptr;

    // T is deduced from the member passed in, so the address from dlsym gets exactly the signature
    // declared above. A missing symbol gives false.
    template <typename T>
    bool get(void* lib, T& fn, const char* name) {
        fn = reinterpret_cast<T>(dlsym(lib, name));
        return fn != nullptr;
    }
    // The chain stops at the first missing symbol, and the caller then skips the test. RTLD_NOW
    // makes unresolved references fail here rather than at a later call, and RTLD_LOCAL keeps the
    // libraries' symbols out of the global scope.
    bool load() {
        x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        gl = dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!x11 || !gl) return false;
        return get(x11, XOpenDisplay, "XOpenDisplay") && get(x11, XCloseDisplay, "XCloseDisplay") &&
               get(x11, XMapWindow, "XMapWindow") && get(x11, XSync, "XSync") &&
               get(x11, XCreateWindow, "XCreateWindow") && get(x11, XCreateColormap, "XCreateColormap") &&
               get(gl, glXChooseVisual, "glXChooseVisual") && get(gl, glXCreateContext, "glXCreateContext") &&
               get(gl, glXMakeCurrent, "glXMakeCurrent") && get(gl, glXDestroyContext, "glXDestroyContext") &&
               get(gl, glViewport, "glViewport") && get(gl, glMatrixMode, "glMatrixMode") &&
               get(gl, glLoadIdentity, "glLoadIdentity") && get(gl, glOrtho, "glOrtho") &&
               get(gl, glClearColor, "glClearColor") && get(gl, glClear, "glClear") &&
               get(gl, glColor3ub, "glColor3ub") && get(gl, glBegin, "glBegin") &&
               get(gl, glVertex2f, "glVertex2f") && get(gl, glEnd, "glEnd") && get(gl, glFinish, "glFinish") &&
               get(gl, glReadBuffer, "glReadBuffer") && get(gl, glDrawBuffer, "glDrawBuffer") &&
               get(gl, glReadPixels, "glReadPixels") && get(gl, glDisable, "glDisable");
    }
};

// Our own Xvfb on a display number nobody uses; stopped by its process id.
struct Xvfb {
    // Stays at -1 while there is no child. The destructor depends on that, because kill with -1
    // would signal every process the user may signal.
    pid_t pid = -1;
    std::string name;
    // Takes the first display from 87 to 139 that has neither a socket nor a lock file. True means
    // only that the fork worked; whether the server runs is found out by the caller's connection
    // loop.
    bool start() {
        for (int n = 87; n < 140; ++n) {
            const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
            struct stat st;
            if (stat(sock.c_str(), &st) == 0 || stat(lock.c_str(), &st) == 0) continue;
            name = ":" + std::to_string(n);
            pid = fork();
            if (pid < 0) return false;
            if (pid == 0) {
                // The server's messages go to /dev/null so that they don't mix with the test
                // output.
                const int devnull = open("/dev/null", O_RDWR);
                if (devnull >= 0) {
                    dup2(devnull, 1);
                    dup2(devnull, 2);
                }
                execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", (char*)nullptr);
                // Reached only when exec fails, for example when Xvfb is not installed. _exit
                // leaves without running the exit handlers or flushing the stdio buffers copied
                // from the test process.
                _exit(127);
            }
            return true;
        }
        return false;
    }
    // Runs on every way out of the test, skips included. The waitpid after the signal collects the
    // child, so no zombie remains.
    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

TEST(TriangleCoverageMesa, AgreesWithMesaOnRandomTriangles) {
#if defined(LQ_TRI_SANITIZED)
    GTEST_SKIP() << "sanitizer build";
#else
    Gl g;
    if (!g.load()) GTEST_SKIP() << "libX11 or libGL not found";
    Xvfb server;
    if (!server.start()) GTEST_SKIP() << "cannot start Xvfb";
    Display* dpy = nullptr;
    // Up to 100 tries with 50 ms before each give the server about five seconds to accept
    // connections.
    for (int tries = 0; tries < 100 && !dpy; ++tries) {
        int status = 0;
        if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
            // This waitpid has already collected the child, so its number may be given to another
            // process. Clearing it keeps the destructor from signalling that one.
            server.pid = -1;
            GTEST_SKIP() << "Xvfb did not start";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dpy = g.XOpenDisplay(server.name.c_str());
    }
    if (!dpy) GTEST_SKIP() << "no connection to Xvfb";
    // GLX_RGBA is a flag without a value, and each size is a minimum. As GLX_DOUBLEBUFFER is
    // absent, a single-buffered visual is chosen, which is why drawing and reading below use
    // GL_FRONT.
    int attrs[] = {GLX_RGBA, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    XVisualInfo* vi = g.glXChooseVisual(dpy, DefaultScreen(dpy), attrs);
    if (!vi) {
        g.XCloseDisplay(dpy);
        GTEST_SKIP() << "no GLX visual";
    }
    const Window root = RootWindow(dpy, vi->screen);
    XSetWindowAttributes swa{};
    // The chosen visual may differ from the root window's, and such a window needs a colormap made
    // for its own visual.
    swa.colormap = g.XCreateColormap(dpy, root, vi->visual, AllocNone);
    const Window win = g.XCreateWindow(dpy, root, 0, 0, kW, kH, 0, vi->depth, InputOutput, vi->visual, CWColormap, &swa);
    g.XMapWindow(dpy, win);
    // Waits until the server has handled the requests, so the window exists before GL is bound to
    // it.
    g.XSync(dpy, False);
    GLXContext ctx = g.glXCreateContext(dpy, vi, nullptr, True);
    if (!ctx || !g.glXMakeCurrent(dpy, win, ctx)) {
        g.XCloseDisplay(dpy);
        GTEST_SKIP() << "no GL context";
    }
    g.glViewport(0, 0, kW, kH);
    g.glMatrixMode(GL_PROJECTION);
    g.glLoadIdentity();
    g.glOrtho(0, kW, kH, 0, -1, 1);   // rows downwards, as in GS memory
    g.glMatrixMode(GL_MODELVIEW);
    g.glLoadIdentity();
    g.glDisable(GL_DITHER);
    g.glDrawBuffer(GL_FRONT);
    g.glReadBuffer(GL_FRONT);

    std::vector<uint8_t> gl(kW * kH * 4);
    // Guard against an empty success: both are checked after the loop.
    int compared = 0, mesaCovered = 0;
    for (int iter = 0; iter < 40; ++iter) {
        // Each triangle has its own seed, so a failing one can be drawn again alone from the
        // number in the message.
        gsmodel::Rng rng(500 + iter);
        int64_t ex[3], ey[3];
        tritest::Rig rig;
        GSDrawRecord r = tritest::baseRecord();
        for (int k = 0; k < 3; ++k) {
            // Coordinates are whole sixteenths of a pixel, 0 to 10239 across, so the largest is
            // 639.9375. Such values are exact in float, and both rasterisers receive the same
            // corners as the integer edge test.
            ex[k] = rng.next() % (kW * 16);
            ey[k] = rng.next() % (kH * 16);
            // The colour bytes 1, 2, 3, 4 form the word 0x04030201, by which a pixel drawn by our
            // side is recognised below.
            r.vertices[k] = tritest::vtx(float(ex[k]) / 16.0f, float(ey[k]) / 16.0f, 0, 1, 2, 3, 4);
        }
        rig.draw(r);
        g.glClearColor(0, 0, 0, 1);
        g.glClear(GL_COLOR_BUFFER_BIT);
        g.glColor3ub(255, 255, 255);
        g.glBegin(GL_TRIANGLES);
        for (int k = 0; k < 3; ++k) g.glVertex2f(r.vertices[k].x, r.vertices[k].y);
        g.glEnd();
        g.glFinish();
        g.glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, gl.data());
        int wrong = 0;
        std::vector<uint8_t> pic(kW * kH * 4);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // OpenGL returns the bottom row first, so y = 0 is found in row 447. White on
                // black makes the red byte enough to decide.
                const bool mesa = gl[((kH - 1 - y) * kW + x) * 4] > 128;   // read back bottom-up
                const bool ours = rig.fb(r, x, y) == 0x04030201u;
                double margin = 0;
                tritest::coveredExact(ex, ey, x, y, &margin);
                uint8_t* p = &pic[(y * kW + x) * 4];
                // Yellow means both cover the pixel, red only ours, green only Mesa. Pixels close
                // to an edge are drawn as well, though the next line leaves them out of the count.
                p[0] = ours ? 255 : 0, p[1] = mesa ? 255 : 0, p[2] = 0, p[3] = 255;
                if (margin < 0.01) continue;
                ++compared;
                mesaCovered += mesa;
                if (mesa != ours) ++wrong;
            }
        if (wrong) writePngRgba(testPicturePath("tri_mesa_" + std::to_string(iter) + ".png"), kW, kH, pic.data());
        EXPECT_EQ(wrong, 0) << "triangle " << iter;
    }
    EXPECT_GT(compared, 0);
    EXPECT_GT(mesaCovered, 1000) << "Mesa drew nothing";
    // The context is released before it is destroyed, and the display is closed while the server
    // still runs. The server object ends it only when this scope is left; Xlib's default handler
    // would exit the process on a lost connection.
    g.glXMakeCurrent(dpy, None, nullptr);
    g.glXDestroyContext(dpy, ctx);
    g.XCloseDisplay(dpy);
#endif
}

}  // namespace
