// Drops files on an X window the way a file manager does (XDND, version 5), for tests on a
// virtual display where no file manager runs. xdotool moves the pointer but cannot take part in
// the drag-and-drop conversation: the target asks the source for the data and reports back.
//
//   xdnd-drop WINDOW X Y PATH...
//
// WINDOW is the target's X window id (decimal or 0x hex), X Y a point inside it. Each PATH goes
// as a file:// URI in one text/uri-list. Exit codes: 0 the target took the drop (XdndFinished
// with success), 1 bad usage or no display, 2 the target does not accept drops or refused this
// one, 3 the target did not answer in time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(10);
constexpr long kVersion = 5;

struct Atoms {
    Atom aware, enter, position, status, drop, finished, selection, copy, uriList;
};

std::string fileUri(const char* path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("/-._~", c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void send(Display* d, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
}

// The next event, or false once the deadline has passed.
bool nextEvent(Display* d, XEvent* e, Clock::time_point deadline) {
    while (!XPending(d)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, int(left));
    }
    XNextEvent(d, e);
    return true;
}

// Hands the uri-list to whoever asks for our selection; anything else is refused.
void answer(Display* d, const XSelectionRequestEvent& r, const Atoms& a, const std::string& data) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    if (r.selection == a.selection && r.target == a.uriList && r.property != None) {
        XChangeProperty(d, r.requestor, r.property, a.uriList, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        reply.xselection.property = r.property;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: xdnd-drop WINDOW X Y PATH...\n");
        return 1;
    }
    const Window target = std::strtoul(argv[1], nullptr, 0);
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    std::string list;
    for (int i = 4; i < argc; ++i) list += fileUri(argv[i]) + "\r\n";

    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "xdnd-drop: no display\n");
        return 1;
    }
    Atoms a{XInternAtom(d, "XdndAware", False),     XInternAtom(d, "XdndEnter", False),
            XInternAtom(d, "XdndPosition", False),  XInternAtom(d, "XdndStatus", False),
            XInternAtom(d, "XdndDrop", False),      XInternAtom(d, "XdndFinished", False),
            XInternAtom(d, "XdndSelection", False), XInternAtom(d, "XdndActionCopy", False),
            XInternAtom(d, "text/uri-list", False)};

    // The target says which protocol versions it speaks on its window.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    long version = 0;
    if (XGetWindowProperty(d, target, a.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after,
                           &value) == Success &&
        value && count == 1 && format == 32)
        version = std::min(kVersion, long(*reinterpret_cast<Atom*>(value)));
    if (value) XFree(value);
    if (version < 2) {
        std::fprintf(stderr, "xdnd-drop: the window takes no drops\n");
        return 2;
    }

    const Window root = DefaultRootWindow(d);
    const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, a.selection, source, CurrentTime);
    if (XGetSelectionOwner(d, a.selection) != source) {
        std::fprintf(stderr, "xdnd-drop: cannot own the drag selection\n");
        return 2;
    }
    int rootX = 0, rootY = 0;
    Window child = None;
    XTranslateCoordinates(d, target, root, x, y, &rootX, &rootY, &child);

    const auto deadline = Clock::now() + kLimit;
    send(d, target, a.enter, long(source), version << 24, long(a.uriList), None, None);
    send(d, target, a.position, long(source), 0, (long(rootX) << 16) | rootY, CurrentTime,
         long(a.copy));
    bool dropped = false;
    XEvent e;
    while (nextEvent(d, &e, deadline)) {
        if (e.type == SelectionRequest) {
            answer(d, e.xselectionrequest, a, list);
        } else if (e.type == ClientMessage && e.xclient.message_type == a.status && !dropped) {
            if (!(e.xclient.data.l[1] & 1)) {
                send(d, target, XInternAtom(d, "XdndLeave", False), long(source), 0, 0, 0, 0);
                std::fprintf(stderr, "xdnd-drop: the window refused the drop\n");
                return 2;
            }
            dropped = true;
            send(d, target, a.drop, long(source), 0, CurrentTime, 0, 0);
        } else if (e.type == ClientMessage && e.xclient.message_type == a.finished) {
            // Bit 0 says the drop was taken; GLFW 3.3 puts the length of the data it read there
            // instead, so any non-zero value counts.
            const bool taken = version < 5 || e.xclient.data.l[1] != 0;
            std::printf("%s\n", taken ? "finished" : "refused");
            return taken ? 0 : 2;
        }
    }
    std::fprintf(stderr, "xdnd-drop: no answer from the window (%s)\n",
                 dropped ? "after the drop" : "to the position");
    return 3;
}
