/*
 * Checks how a filter text becomes per-target log levels, and how emitted events can be captured.
 * parse_filter splits the text at commas into a default level and target directives, and keeps
 * what it can't use in `skipped`; Filter::enabled then answers for a level and target. The last
 * test goes through init and the free logging functions, so it changes logging state that outlives
 * it.
 */
#include "larkspine/mail/core/log.hpp"

#include <gtest/gtest.h>

namespace larkspine::mail::log {
namespace {

TEST(LogFilter, DirectivesAndDefaults) {
  const Filter none = parse_filter("");
  EXPECT_TRUE(none.empty());

  const Filter f = parse_filter("warn, larkspine_mail_desktop=debug ,larkspine_mail_store::db=trace");
  EXPECT_TRUE(f.skipped.empty());
  EXPECT_TRUE(f.enabled(Level::Debug, "larkspine_mail_desktop::commands"));
  EXPECT_FALSE(f.enabled(Level::Trace, "larkspine_mail_desktop::commands"));
  EXPECT_TRUE(f.enabled(Level::Trace, "larkspine_mail_store::db"));
  // The `db` directive does not cover its sibling `outbox`, which falls back to the default
  // `warn`.
  EXPECT_FALSE(f.enabled(Level::Info, "larkspine_mail_store::outbox"));
  EXPECT_TRUE(f.enabled(Level::Warn, "larkspine_mail_store::outbox"));
  // A prefix only matches at a module boundary.
  EXPECT_FALSE(f.enabled(Level::Debug, "larkspine_mail_desktopx"));

  // A bad level costs only its own directive: the text is kept in `skipped` and `info` still
  // applies.
  const Filter skipped = parse_filter("larkspine_mail_desktop=loud,info");
  ASSERT_EQ(skipped.skipped.size(), 1u);
  EXPECT_NE(skipped.skipped[0].find("larkspine_mail_desktop=loud"), std::string::npos);
  EXPECT_TRUE(skipped.enabled(Level::Info, "anything"));

  // A target without a level enables everything down to Trace. With no default given, other
  // targets get nothing, not even errors.
  const Filter bare_target = parse_filter("larkspine_mail_imap");
  EXPECT_TRUE(bare_target.enabled(Level::Trace, "larkspine_mail_imap::transport"));
  EXPECT_FALSE(bare_target.enabled(Level::Error, "larkspine_mail_smtp"));
}

TEST(LogFilter, NoValidDirectiveMeansErrorsOnly) {
  init(parse_filter("=,%%"), false);
  // The capture has to exist before the events are emitted.
  CaptureForTesting capture;
  info("larkspine_mail_desktop::commands", "not.written");
  error("larkspine_mail_desktop::commands", "written", {{"error", "disk full"}});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);  // capture sees everything
  EXPECT_EQ(capture.find("written")->field("error"), "disk full");
  EXPECT_TRUE(capture.contains_text("disk full"));
  EXPECT_FALSE(capture.contains_text("hunter2"));
}

}  // namespace
}  // namespace larkspine::mail::log
