// An input generator for measuring the tap: sends pointer motion and key presses through
// XTEST to $DISPLAY as fast as the X server takes them, for the given number of seconds, and
// prints how many events the server processed. A round trip every batch keeps the server's
// queue short, so the count is of processed events, not of requests still in flight.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kBatch = 256;
// The key code of "a" in the X server's default US layout; not a modifier.
constexpr std::uint8_t kLetterKey = 38;

bool sync(xcb_connection_t* c) {
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    return reply != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "xtest generator: cannot connect to $DISPLAY; is the X server up?\n");
        return 1;
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) {
        std::fprintf(stderr, "xtest generator: the X server has no XTEST extension\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const int width = it.data->width_in_pixels, height = it.data->height_in_pixels;

    long motions = 0, keys = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < kBatch; ++i) {
            // Three moves to every key press (with its release), about what a user produces.
            if (i % 4 == 3) {
                xcb_test_fake_input(c, XCB_KEY_PRESS, kLetterKey, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                    0);
                xcb_test_fake_input(c, XCB_KEY_RELEASE, kLetterKey, XCB_CURRENT_TIME, XCB_NONE, 0,
                                    0, 0);
                ++keys;
            } else {
                const long n = motions++;
                xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                                    static_cast<std::int16_t>((n * 7) % width),
                                    static_cast<std::int16_t>((n * 13) % height), 0);
            }
        }
        if (!sync(c)) {
            std::fprintf(stderr, "xtest generator: lost the X server\n");
            return 1;
        }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("motions %ld key_presses %ld seconds %.3f events_per_second %.0f\n", motions, keys,
                took, (motions + 2.0 * keys) / took);
    xcb_disconnect(c);
    return 0;
}
