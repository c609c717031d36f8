// Real pointer and keyboard input through the X server's test extension, for
// what WebDriver's own input cannot show: WebDriver hands its events to the
// web engine directly, past the toolkit, so neither a page menu, the shell's
// view of input nor the toolkit's key handling is exercised by it.
#pragma once

#include <chrono>
#include <string>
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
  void press_escape() { press_named("Escape"); }

 private:
  // Presses and releases the key of an X key name, with Shift where the
  // keyboard map puts the symbol on the shifted level.
  void press_named(const char* name);
  void* display_;
};

// The windows of the tests' X server as the toolkit maps them, past the web
// view: the shell's own dialogs are windows of their own.
class RealScreen {
 public:
  // Connects to the tests' private X server.
  RealScreen();
  ~RealScreen();
  RealScreen(const RealScreen&) = delete;
  RealScreen& operator=(const RealScreen&) = delete;
  [[nodiscard]] bool ready() const { return display_ != nullptr; }

  // The title of the shown dialog window (a top-level window kept above
  // another one), once one shows within `timeout`; empty when none does.
  [[nodiscard]] std::string dialog_title(std::chrono::milliseconds timeout);
  // True once no dialog window shows, within `timeout`.
  [[nodiscard]] bool dialog_closes(std::chrono::milliseconds timeout);
  // Gives the keyboard to the shown dialog window; false when none shows.
  bool focus_dialog();
  // Writes the whole screen to $LARKSPINE_E2E_SCREENSHOTS/<name>.ppm when that is set.
  void picture(const std::string& name);

 private:
  // The shown dialog window's id, or 0.
  unsigned long shown_dialog();
  void* display_;
};

}  // namespace larkspine::mail::desktop::testing
