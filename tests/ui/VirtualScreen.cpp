/*
 * Starts a private Xvfb server and acts on its windows over a raw xcb connection, as a user or
 * window manager would. Each action opens its own short-lived client, waits for the window to
 * become viewable, sends synthetic events and then makes a round trip, so that the requests have
 * reached the server before the connection closes. The display string ties it together: the
 * constructor reads it from the server's output, and the clients and the environment for child
 * processes use it.
 */
#include "VirtualScreen.h"

#include "fixtures/Watchdog.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace fixtures {

namespace {

// xcb hands out replies from malloc that the caller must free; a null reply, as after an error, is
// held as an empty pointer.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* answer) {
    return Reply<T>(answer, &std::free);
}

// A client of the screen for one action: it sends a window what a window manager sends, and key
// events as the keyboard would.
class Client {
public:
    explicit Client(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        // xcb_connect returns an object even on failure, and that too must be disconnected. On
        // failure screen_ stays null, which makes waitForWindow give up at once, so the callers
        // stop before a method that uses screen_ unchecked.
        if (!xcb_connection_has_error(connection_)) {
            screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        }
    }
    ~Client() { xcb_disconnect(connection_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The viewable top-level window titled title, or with popup one that overrides the window
    // manager (a menu), whatever its title; none once limit has passed, or without a server.
    xcb_window_t waitForWindow(const std::string& title, bool popup,
                               std::chrono::milliseconds limit) {
        xcb_window_t found = XCB_NONE;
        if (screen_ == nullptr) {
            return found;
        }
        // The lambda stores each search result in found, so the window that ended the wait is the
        // one returned.
        waitUntil([&] { return (found = findWindow(title, popup)) != XCB_NONE; }, limit);
        return found;
    }

    void close(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events that client selected.
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
    }

    void focus(xcb_window_t window) {
        // The server refuses focus for a window that is not viewable, so the window should come
        // from waitForWindow.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }

    // A press and a release of the key of a lower-case letter, with modifiers held.
    void type(xcb_window_t window, char letter, uint16_t modifiers) {
        // For Latin letters the keysym equals the character code, so 'a' can be cast directly.
        const xcb_keycode_t code = keycode(static_cast<xcb_keysym_t>(letter));
        // Press and release events share one layout, so a single struct serves for both.
        for (uint8_t kind : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            xcb_key_press_event_t event{};
            event.response_type = kind;
            event.detail = code;
            event.time = XCB_CURRENT_TIME;
            event.root = screen_->root;
            event.event = window;
            event.child = XCB_NONE;
            event.state = modifiers;
            event.same_screen = 1;
            xcb_send_event(connection_, 0, window,
                           kind == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS
                                                 : XCB_EVENT_MASK_KEY_RELEASE,
                           reinterpret_cast<const char*>(&event));
        }
    }

    // True once the server has handled every request sent so far.
    bool sync() {
        // The server handles one client's requests in order, so a reply to this harmless question
        // means the earlier ones are done. Waiting for it also flushes what xcb has buffered.
        return reply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_),
                                               nullptr)) != nullptr;
    }

private:
    xcb_atom_t atom(const char* name) {
        const auto answer = reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, strlen(name), name), nullptr));
        return answer ? answer->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    std::string title(xcb_window_t window) {
        // The UTF-8 name is preferred, with the older property as fallback when it is absent or
        // empty. The length is given in 32-bit units, so up to 4096 bytes are read, and the value
        // has no terminating null.
        for (xcb_atom_t property : {atom("_NET_WM_NAME"), xcb_atom_t(XCB_ATOM_WM_NAME)}) {
            const auto answer =
                reply(xcb_get_property_reply(connection_,
                                             xcb_get_property(connection_, 0, window, property,
                                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                             nullptr));
            if (answer && xcb_get_property_value_length(answer.get()) > 0) {
                return std::string(static_cast<const char*>(xcb_get_property_value(answer.get())),
                                   xcb_get_property_value_length(answer.get()));
            }
        }
        return {};
    }

    xcb_window_t findWindow(const std::string& wanted, bool popup) {
        // Only direct children of the root are searched. That suffices without a window manager,
        // which would put top-level windows inside its own frames.
        const auto tree = reply(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr));
        if (!tree) {
            return XCB_NONE;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const auto attributes = reply(xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
            // A window can vanish between the tree query and this one, which leaves no attributes;
            // it is skipped like a hidden one.
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
                bool(attributes->override_redirect) != popup) {
                continue;
            }
            if (popup || title(children[i]) == wanted) {
                return children[i];
            }
        }
        return XCB_NONE;
    }

    xcb_keycode_t keycode(xcb_keysym_t symbol) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        // Both ends are valid keycodes, hence the plus one: 8 to 255 makes 248 keys.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        const auto mapping = reply(xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count),
            nullptr));
        if (!mapping) {
            return 0;
        }
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
        for (int i = 0; i < count; ++i) {
            // The mapping is one flat array with a fixed number of symbols per key, the unshifted
            // one first. With 7 per key, the key at index 2 starts at 14. This is why only
            // lower-case letters are found.
            if (symbols[i * mapping->keysyms_per_keycode] == symbol) {
                return static_cast<xcb_keycode_t>(setup->min_keycode + i);
            }
        }
        return 0;
    }

    xcb_connection_t* const connection_;
    xcb_screen_t* screen_ = nullptr;
};

} // namespace

VirtualScreen::VirtualScreen() {
    // With -displayfd 1 the server picks a free display and writes its number to standard output,
    // which goes to the file read below.
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "1",
                                                                      "-screen", "0", "640x480x24",
                                                                      "-nolisten", "tcp"},
                                             folder_.file("display"));
    // The newline marks the number as complete; stopping at the first byte could take 1 for 12.
    waitUntil([&] { return readFile(folder_.file("display")).find('\n') != std::string::npos; },
              leeway(std::chrono::seconds(20)));
    const std::string number = readFile(folder_.file("display"));
    // "12" and a newline become ":12"; a file still empty after the wait gives an empty display.
    display = number.empty() ? "" : ":" + number.substr(0, number.find('\n'));
}

std::vector<std::string> VirtualScreen::clientEnvironment() const {
    // No GL integration: what a test sees must not depend on the machine's GL driver (Mesa's
    // software one leaks at start-up and is unloaded before LeakSanitizer can name it).
    return {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "QT_XCB_GL_INTEGRATION=none",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_.file("no-session-bus")};
}

bool VirtualScreen::grab(const std::string& file) const {
    return ChildProcess({SCREEN_GRAB, file}, "/dev/null", clientEnvironment()).wait() == 0;
}

bool VirtualScreen::closeWindow(const std::string& title, std::chrono::milliseconds limit) const {
    Client client(display);
    const xcb_window_t window = client.waitForWindow(title, false, limit);
    if (window == XCB_NONE) {
        return false;
    }
    client.close(window);
    // True means that the server has taken the request, not that the window has closed; the
    // application may still refuse or take its time.
    return client.sync();
}

bool VirtualScreen::chooseMenuItem(const std::string& title, char menu, char item,
                                   std::chrono::milliseconds limit) const {
    Client client(display);
    const xcb_window_t window = client.waitForWindow(title, false, limit);
    if (window == XCB_NONE) {
        return false;
    }
    client.focus(window);
    client.type(window, menu, XCB_MOD_MASK_1);
    // Any viewable override-redirect window matches here, so no other popup may be open
    // beforehand. This wait has the full limit again, so the call can take twice the limit.
    const xcb_window_t popup = client.waitForWindow({}, true, limit);
    if (popup == XCB_NONE) {
        return false;
    }
    client.type(popup, item, 0);
    return client.sync();
}

} // namespace fixtures
