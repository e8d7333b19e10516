// A stand-in mail client for the window control tests: one top-level X11 window with the
// WM_CLASS given on its command line. It writes what happens to it into a record file:
// "started <pid>" once its window is mapped, "close" when asked to close. It exits on the
// close request unless --ignore-close is given.
//
//   mailclient_testclient --class NAME --record FILE [--ignore-close]

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string g_record;

void Record(const std::string& line)
{
    if (FILE* f = std::fopen(g_record.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : 0;
    std::free(r);
    return atom;
}

} // namespace

int main(int argc, char** argv)
{
    std::string windowClass = "VelloryTestClient";
    bool ignoreClose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--class" && i + 1 < argc)
            windowClass = argv[++i];
        else if (arg == "--record" && i + 1 < argc)
            g_record = argv[++i];
        else if (arg == "--ignore-close")
            ignoreClose = true;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 2;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // WM_CLASS is the instance name and the class name, each ending in a NUL.
    const std::string wmClass = windowClass + '\0' + windowClass + '\0';
    xcb_icccm_set_wm_class(c, window, wmClass.size(), wmClass.data());
    xcb_icccm_set_wm_name(c, window, XCB_ATOM_STRING, 8, windowClass.size(), windowClass.data());
    const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
    xcb_atom_t deleteWindow = Atom(c, "WM_DELETE_WINDOW");
    xcb_icccm_set_wm_protocols(c, window, protocols, 1, &deleteWindow);
    xcb_map_window(c, window);
    xcb_flush(c);

    bool announced = false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const int type = event->response_type & ~0x80;
        if (type == XCB_MAP_NOTIFY && !announced) {
            announced = true;
            Record("started " + std::to_string(::getpid()));
        } else if (type == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (message->type == protocols && message->data.data32[0] == deleteWindow) {
                Record("close");
                if (!ignoreClose) {
                    std::free(event);
                    xcb_destroy_window(c, window);
                    xcb_flush(c);
                    break;
                }
            }
        }
        std::free(event);
    }
    xcb_disconnect(c);
    return 0;
}
