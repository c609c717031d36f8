#include "e2e_pointer.hpp"

#include "e2e_support.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>

namespace larkspine::mail::desktop::testing {

namespace {
Display* x(void* display) { return static_cast<Display*>(display); }
}  // namespace

RealPointer::RealPointer() : display_(XOpenDisplay(test_display().c_str())) {}

RealPointer::~RealPointer() {
  if (display_ != nullptr) XCloseDisplay(x(display_));
}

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
  if (symbol == NoSymbol || code == 0) return;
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

}  // namespace larkspine::mail::desktop::testing
