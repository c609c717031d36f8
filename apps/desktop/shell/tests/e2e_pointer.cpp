#include "e2e_pointer.hpp"

#include "e2e_support.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

}  // namespace larkspine::mail::desktop::testing
