/*
 * Hands control to run() and exits with 0 once it returns.
 */
#include <larkspine/mail/desktop/entry.hpp>

int main() {
  larkspine::mail::desktop::run();
  return 0;
}
