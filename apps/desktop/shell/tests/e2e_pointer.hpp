// Real pointer input through the X server's test extension, for what
// WebDriver's own input cannot show: WebDriver hands its events to the web
// engine directly, past the toolkit, so neither a page menu nor the shell's
// view of input is exercised by it.
#pragma once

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

}  // namespace larkspine::mail::desktop::testing
