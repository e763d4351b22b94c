/*
 * Checks what capture calls deliver to an observer and how breadcrumbs are cleaned and capped.
 * Captured collects the events for as long as it lives. The hub is shared by all tests in the
 * process, so the breadcrumb test empties it before counting.
 */
#include "telemetry/sentry/sentry.h"

#include <gtest/gtest.h>

namespace vorlan::telemetry::sentry {
namespace {

struct Captured {
  // Must stay above observer, so the vector exists before the first event can arrive and is
  // destroyed after the observer is gone.
  std::vector<Event> events;
  CaptureObserver observer{[this](const Event& e) { events.push_back(e); }};
};

TEST(SentryTest, ErrorCaptureKeepsOnlyUsableTagsAndExtras) {
  Captured c;
  // Two of the three tags go, one for a blank value and one for a blank key. Of the extras, the
  // null value and the blank key go, which leaves n and s.
  CaptureErrorWithOptions("  agent.memory_observation ", base::Error("boom"),
                          {{" k ", " v "}, {"blank", "  "}, {"  ", "x"}},
                          {{"n", 3}, {"null", nullptr}, {" ", "x"}, {"s", "t"}}, {"fp1", "fp2"});
  ASSERT_EQ(c.events.size(), 1u);
  const Event& e = c.events[0];
  EXPECT_EQ(e.level, "error");
  EXPECT_EQ(e.tags, (std::map<std::string, std::string>{{"error_scope", "agent.memory_observation"},
                                                         {"k", "v"}}));
  EXPECT_EQ(e.extras.size(), 2u);
  EXPECT_EQ(e.extras.at("n"), 3);
  EXPECT_EQ(e.extras.at("s"), "t");
  EXPECT_EQ(e.fingerprint, (std::vector<std::string>{"fp1", "fp2"}));
  ASSERT_TRUE(e.exception);
  EXPECT_EQ(e.exception->Message(), "boom");

  CaptureError(" ", base::Error("x"));
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[1].tags.at("error_scope"), "unknown");
  EXPECT_TRUE(c.events[1].fingerprint.empty());

  // An absent error captures nothing, so the count stays at 2.
  CaptureErrorWithOptions("s", std::nullopt, {}, {}, {});
  EXPECT_EQ(c.events.size(), 2u);
}

TEST(SentryTest, PanicCaptureDependsOnTheValue) {
  Captured c;
  CaptureRecoveredPanic("scope", std::nullopt, "stack");
  EXPECT_TRUE(c.events.empty());

  CaptureRecoveredPanic("", PanicValue(std::string("index out of range")), "frame 1\n");
  CaptureRecoveredPanic("run", PanicValue(base::Error("bad state")), "   ");
  ASSERT_EQ(c.events.size(), 2u);
  const Event& text = c.events[0];
  EXPECT_EQ(text.level, "fatal");
  EXPECT_EQ(text.tags.at("panic_scope"), "unknown");
  EXPECT_EQ(text.extras.at("panic_value"), "index out of range");
  EXPECT_EQ(text.extras.at("stacktrace"), "frame 1\n");
  EXPECT_FALSE(text.exception);
  // The message uses the scope as given, so an empty one leaves a gap before the colon, while the
  // tag reads "unknown".
  EXPECT_EQ(text.message, "panic recovered in : index out of range");

  const Event& err = c.events[1];
  EXPECT_EQ(err.tags.at("panic_scope"), "run");
  // A trace of spaces alone counts as absent.
  EXPECT_EQ(err.extras.count("stacktrace"), 0u);
  ASSERT_TRUE(err.exception);
  EXPECT_EQ(err.exception->Message(), "bad state");

  auto from_throw = PanicValueFromException(std::make_exception_ptr(std::runtime_error("oops")));
  // A standard exception keeps only its text and arrives as a string, not as an error.
  EXPECT_EQ(std::get<std::string>(from_throw), "oops");
}

TEST(SentryTest, BreadcrumbsAreTrimmedAndOnlyTheNewestKept) {
  ResetScopeForTest();
  AddBreadcrumb("  ", "\t");
  EXPECT_TRUE(Breadcrumbs().empty());
  AddBreadcrumb(" agent.responses.recovery ", " retry ", base::Json{{"attempt", 2}});
  auto crumbs = Breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].category, "agent.responses.recovery");
  EXPECT_EQ(crumbs[0].message, "retry");
  EXPECT_EQ(crumbs[0].level, "info");
  EXPECT_EQ(*crumbs[0].data, (base::Json{{"attempt", 2}}));

  // One breadcrumb is already stored, so this makes 102. The cap of 100 drops "retry" and "0",
  // leaving "1" to "100".
  for (int i = 0; i < 101; ++i) AddBreadcrumb("c", std::to_string(i));
  crumbs = Breadcrumbs();
  ASSERT_EQ(crumbs.size(), kMaxBreadcrumbs);
  EXPECT_EQ(crumbs.front().message, "1");
  EXPECT_EQ(crumbs.back().message, "100");

  Captured c;
  CaptureError("s", base::Error("e"));
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].breadcrumbs.size(), kMaxBreadcrumbs);
}

}  // namespace
}  // namespace vorlan::telemetry::sentry
