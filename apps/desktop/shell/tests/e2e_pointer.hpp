// Real pointer and keyboard input through the X server's test extension, for
// what WebDriver's own input cannot show: WebDriver hands its events to the
// web engine directly, past the toolkit, so neither a page menu, the shell's
// view of input nor the toolkit's key handling is exercised by it.
#pragma once

#include <string_view>

namespace larkspine::mail::desktop::testing {

class RealPointer {
 public:
  // Connects to the tests' private X server.
  RealPointer();
  ~RealPointer();
  RealPointer(const RealPointer&) = delete;
  RealPointer& operator=(const RealPointer&) = delete;
  [[nodiscard]] bool ready() const { return display_ != nullptr; }

  // Moves the pointer to a point of the screen.
  void move_to(int x, int y);
  // Presses and releases a button: 1 primary, 3 secondary, 4 and 5 the wheel up and down.
  void click(unsigned button);

 private:
  void* display_;
};

class RealKeyboard {
 public:
  // Connects to the tests' private X server.
  RealKeyboard();
  ~RealKeyboard();
  RealKeyboard(const RealKeyboard&) = delete;
  RealKeyboard& operator=(const RealKeyboard&) = delete;
  [[nodiscard]] bool ready() const { return display_ != nullptr; }

  // Types letters and digits, one press and release each, to the window that
  // has the keyboard focus.
  void type(std::string_view text);
  void press_tab() { press_named("Tab"); }
  void press_enter() { press_named("Return"); }

 private:
  // Presses and releases the key of an X key name, with Shift where the
  // keyboard map puts the symbol on the shifted level.
  void press_named(const char* name);
  void* display_;
};

}  // namespace larkspine::mail::desktop::testing
