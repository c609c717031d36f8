/*
 * Drives and watches a test X server over Xlib: fake pointer and key events go in through the
 * XTest extension, and dialogs and screenshots are read back from the window tree and the root
 * window. Each object opens its own connection in its constructor and closes it in its destructor.
 * A failed open leaves a null display, which ready() reports; the other methods use the display
 * without checking, so ready() must hold first. Input methods end with XSync, so the server has
 * processed the events on return, though the application may not have reacted yet.
 */
#include "e2e_pointer.hpp"

#include "e2e_support.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace larkspine::mail::desktop::testing {

namespace {
Display* x(void* display) { return static_cast<Display*>(display); }
}  // namespace

RealPointer::RealPointer() : display_(XOpenDisplay(test_display().c_str())) {}

RealPointer::~RealPointer() {
  if (display_ != nullptr) XCloseDisplay(x(display_));
}

// Screen -1 means the one the pointer is already on; the coordinates are absolute, not relative to
// a window.
void RealPointer::move_to(int to_x, int to_y) {
  XTestFakeMotionEvent(x(display_), -1, to_x, to_y, CurrentTime);
  XSync(x(display_), False);
}

void RealPointer::click(unsigned button) {
  XTestFakeButtonEvent(x(display_), button, True, CurrentTime);
  XTestFakeButtonEvent(x(display_), button, False, CurrentTime);
  XSync(x(display_), False);
}

RealKeyboard::RealKeyboard() : display_(XOpenDisplay(test_display().c_str())) {}

RealKeyboard::~RealKeyboard() {
  if (display_ != nullptr) XCloseDisplay(x(display_));
}

void RealKeyboard::press_named(const char* name) {
  Display* display = x(display_);
  const KeySym symbol = XStringToKeysym(name);
  const KeyCode code = XKeysymToKeycode(display, symbol);
  // A name Xlib does not know, or a symbol no key carries, is dropped without a report.
  if (symbol == NoSymbol || code == 0) return;
  // The unshifted level of the key is compared with the wanted symbol. On a US layout "a" and "A"
  // share a key whose first level is "a", so "A" differs and gets Shift while "a" does not.
  const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
}

void RealKeyboard::type(std::string_view text) {
  for (const char c : text) {
    // Letters and digits are their own key names.
    const std::string name(1, c);
    press_named(name.c_str());
  }
}

namespace {

// Xlib keeps one error handler for the whole process, so this is shared by all connections.
XErrorHandler previous_x_error_handler = nullptr;

// The window tree is walked while the app maps and destroys windows: a window
// gone between the listing and the next request is skipped, not fatal (Xlib's
// own handler ends the process).
int tolerate_vanished_windows(Display* display, XErrorEvent* error) {
  // The failed request then returns zero to its caller, which is how shown_dialog() comes to skip
  // the window.
  if (error->error_code == BadWindow || error->error_code == BadMatch || error->error_code == BadDrawable) return 0;
  return previous_x_error_handler != nullptr ? previous_x_error_handler(display, error) : 0;
}

}  // namespace

RealScreen::RealScreen() : display_(XOpenDisplay(test_display().c_str())) {
  // Installed once, however many screens are made: a second install would save our own handler as
  // the previous one, and any other error would then recurse without end.
  static const bool installed = [] {
    previous_x_error_handler = XSetErrorHandler(tolerate_vanished_windows);
    return true;
  }();
  (void)installed;
}

RealScreen::~RealScreen() {
  if (display_ != nullptr) XCloseDisplay(x(display_));
}

unsigned long RealScreen::shown_dialog() {
  Display* display = x(display_);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Lists only the root's direct children, from the bottom of the stack up, so the lowest matching
  // dialog wins.
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    Window owner = 0;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable ||
        attributes.override_redirect != 0) {
      continue;  // not shown, or a menu or tooltip
    }
    // A dialog is recognised by its transient-for hint, which names the window it belongs to.
    if (XGetTransientForHint(display, children[i], &owner) != 0 && owner != 0) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Looks at least once, even with a zero timeout, then every 100 ms. A dialog without a name also
// gives an empty title.
std::string RealScreen::dialog_title(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (const Window dialog = shown_dialog(); dialog != 0) {
      char* name = nullptr;
      std::string title;
      if (XFetchName(x(display_), dialog, &name) != 0 && name != nullptr) title = name;
      if (name != nullptr) XFree(name);
      return title;
    }
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool RealScreen::dialog_closes(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (shown_dialog() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool RealScreen::focus_dialog() {
  const Window dialog = shown_dialog();
  if (dialog == 0) return false;
  XSetInputFocus(x(display_), dialog, RevertToParent, CurrentTime);
  XSync(x(display_), False);
  return true;
}

void RealScreen::picture(const std::string& name) {
  const char* folder = std::getenv("LARKSPINE_E2E_SCREENSHOTS");
  if (folder == nullptr || *folder == '\0') return;
  // What was just shown is drawn at the toolkit's next frame; let it settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Display* display = x(display_);
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, root, &attributes) == 0) return;
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return;
  // The tests' server is TrueColor: each channel is read through its mask.
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    // An empty mask has no lowest bit, so the loop below would never end.
    if (mask == 0) return static_cast<unsigned char>(0);
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    // The channel's largest value, used to stretch it to 0..255. Mask 0xf800 gives shift 11 and
    // top 31, so a stored 31 becomes 255 and 16 becomes 131.
    const unsigned long top = mask >> shift;
    return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / top);
  };
  std::ofstream out(std::string(folder) + "/" + name + ".ppm", std::ios::binary);
  // Binary PPM: this header, then three bytes per pixel, row by row from the top, without padding.
  out << "P6\n" << image->width << ' ' << image->height << "\n255\n";
  for (int row = 0; row < image->height; ++row) {
    for (int column = 0; column < image->width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      const unsigned char rgb[3] = {channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                                    channel(pixel, image->blue_mask)};
      out.write(reinterpret_cast<const char*>(rgb), 3);
    }
  }
  XDestroyImage(image);
}

}  // namespace larkspine::mail::desktop::testing
