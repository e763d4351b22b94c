/*
 * Checks what the registry gives for empty, filled and emptied slots, and how its errors are
 * matched. A table of kind names and getters lets two of the tests run over the provider slots
 * alike; others fill slots with providers built on a RecordingClient or with a logger that counts
 * its messages. A small check of MatchResult closes the file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "glimt/provider/libnutcore.h"
#include "glimt/provider/provider.h"
#include "glimt/provider/recording_client_test.h"

namespace vorlan::glimt::provider {
namespace {

// Each getter's failure, by kind name.
std::vector<std::pair<std::string, std::function<std::optional<base::Error>(const Registry&)>>>
getters() {
  // Generic because each getter returns a result of a different type; only the error is kept, and
  // a filled slot gives nullopt.
  auto err = [](const auto& r) -> std::optional<base::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The lambdas capture by value since err is a local that is gone once this function returns. A
  // new provider slot needs an entry here, or the loops below pass over it. Logger is absent
  // because it has no failure to report.
  return {
      {"keyboard", [=](const Registry& r) { return err(r.Keyboard()); }},
      {"mouse", [=](const Registry& r) { return err(r.Mouse()); }},
      {"screen", [=](const Registry& r) { return err(r.Screen()); }},
      {"window", [=](const Registry& r) { return err(r.Window()); }},
      {"accessibility", [=](const Registry& r) { return err(r.Accessibility()); }},
      {"image-finder", [=](const Registry& r) { return err(r.ImageFinder()); }},
      {"image-reader", [=](const Registry& r) { return err(r.ImageReader()); }},
      {"image-writer", [=](const Registry& r) { return err(r.ImageWriter()); }},
      {"image-processor", [=](const Registry& r) { return err(r.ImageProcessor()); }},
      {"text-finder", [=](const Registry& r) { return err(r.TextFinder()); }},
      {"window-finder", [=](const Registry& r) { return err(r.WindowFinder()); }},
      {"color-finder", [=](const Registry& r) { return err(r.ColorFinder()); }},
      {"element-inspection", [=](const Registry& r) { return err(r.ElementInspection()); }},
      {"clipboard", [=](const Registry& r) { return err(r.Clipboard()); }},
  };
}

TEST(RegistryTest, EveryGetterOfAnEmptyRegistryNamesItsOwnKind) {
  Registry registry;
  for (const auto& [kind, get] : getters()) {
    auto err = get(registry);
    ASSERT_TRUE(err.has_value()) << kind;
    // Plain quotes around kind are enough here because none of the names in the table needs
    // escaping.
    EXPECT_EQ(err->Message(), "provider \"" + kind + "\" is not registered");
    const auto* record = MissingProviderError::From(*err);
    // An assertion that ends the test, as the next line reads through the pointer.
    ASSERT_NE(record, nullptr) << kind;
    EXPECT_EQ(record->Name, kind);
  }
}

TEST(RegistryTest, ChainMatchingFindsTheSameKindOnly) {
  Registry registry;
  auto clipboard = registry.Clipboard();
  ASSERT_FALSE(clipboard.has_value());
  // Wrapped by a caller, the record is still found down the chain.
  const base::Error wrapped("paste", clipboard.error());
  // The record, error and pointer forms of the same target must agree; the first two lead to the
  // pointer overload.
  EXPECT_TRUE(IsMissingProvider(wrapped, MissingProviderError{"clipboard"}));
  EXPECT_TRUE(IsMissingProvider(wrapped, MissingProviderError{"clipboard"}.ToError()));
  const MissingProviderError target{"clipboard"};
  EXPECT_TRUE(IsMissingProvider(wrapped, &target));
  EXPECT_FALSE(IsMissingProvider(wrapped, MissingProviderError{"keyboard"}));
  // The cast selects the pointer overload, which treats null as matching nothing.
  EXPECT_FALSE(IsMissingProvider(wrapped, static_cast<const MissingProviderError*>(nullptr)));
  // The text is the same but there is no record in the target, which shows that messages are not
  // compared.
  EXPECT_FALSE(IsMissingProvider(wrapped, base::Error("provider \"clipboard\" is not registered")));
  EXPECT_FALSE(IsMissingProvider(base::Error("other"), target));
  // Every other getter's error fails against the clipboard target.
  for (const auto& [kind, get] : getters()) {
    // Skipped because this is the one kind that does match the target.
    if (kind == "clipboard") continue;
    // Dereferencing the optional relies on the registry still being empty, so that every getter
    // fails.
    EXPECT_FALSE(IsMissingProvider(*get(registry), target)) << kind;
  }
  EXPECT_FALSE(target.Is(nullptr));
  EXPECT_TRUE(target.Is(MissingProviderError{"clipboard"}));
}

TEST(RegistryTest, KindNamesAreQuotedWithEscapes) {
  // The name holds a quote and a line break, and both must come out as backslash escapes inside
  // the surrounding quotes.
  EXPECT_EQ(MissingProviderError{"a\"b\n"}.Error(), "provider \"a\\\"b\\n\" is not registered");
}

TEST(RegistryTest, RegisterReplacesAndAnEmptyValueEmptiesTheSlot) {
  Registry registry;
  // Registering null in a slot that was never filled is allowed and leaves it empty.
  registry.RegisterScreen(nullptr);
  ASSERT_FALSE(registry.Screen().has_value());
  EXPECT_EQ(registry.Screen().error().Message(), "provider \"screen\" is not registered");

  auto client = std::make_shared<testing::RecordingClient>();
  auto first = NewLibnutcoreScreenProvider(client);
  // Two providers over the same client are still separate objects, and the checks below compare
  // pointers, so they show which registration is in place.
  auto second = NewLibnutcoreScreenProvider(client);
  registry.RegisterScreen(first);
  EXPECT_EQ(registry.Screen().value(), first);
  registry.RegisterScreen(second);
  EXPECT_EQ(registry.Screen().value(), second);
  // Null takes the earlier provider out again, so the getter goes back to failing.
  registry.RegisterScreen(nullptr);
  EXPECT_FALSE(registry.Screen().has_value());
}

TEST(RegistryTest, TheLibnutcoreSetFillsSixSlotsOverOneClient) {
  Registry registry;
  auto client = std::make_shared<testing::RecordingClient>();
  RegisterLibnutcoreProviders(registry, client);
  EXPECT_TRUE(registry.Keyboard().has_value());
  EXPECT_TRUE(registry.Mouse().has_value());
  EXPECT_TRUE(registry.Screen().has_value());
  EXPECT_TRUE(registry.Window().has_value());
  EXPECT_TRUE(registry.Accessibility().has_value());
  EXPECT_TRUE(registry.ElementInspection().has_value());
  // The set has no clipboard provider, so this slot has to be filled separately.
  EXPECT_FALSE(registry.Clipboard().has_value());
  EXPECT_TRUE(client->calls.empty());  // no delay was set
  // The registry holds the providers, which hold the client.
  EXPECT_EQ(client.use_count(), 7);

  // Without a client the slots stay empty instead of holding providers
  // that would crash on first use.
  Registry none;
  RegisterLibnutcoreProviders(none, nullptr);
  EXPECT_FALSE(none.Keyboard().has_value());
  EXPECT_FALSE(none.ElementInspection().has_value());
}

// Adds up messages of all levels in one number and keeps neither text nor fields, so a test can
// tell that a message arrived but not which.
class countingLogger final : public log::Logger {
 public:
  int messages = 0;
  void Trace(std::string_view, const log::Fields&) override { ++messages; }
  void Debug(std::string_view, const log::Fields&) override { ++messages; }
  void Info(std::string_view, const log::Fields&) override { ++messages; }
  void Warn(std::string_view, const log::Fields&) override { ++messages; }
  void Error(const base::Error&, const log::Fields&) override { ++messages; }
};

TEST(RegistryTest, LoggerFallsBackToTheOneThatDropsMessages) {
  Registry registry;
  auto nop = registry.Logger();
  ASSERT_NE(nop, nullptr);
  // This compares pointers, so it relies on NopLogger giving the same object each time.
  EXPECT_EQ(nop, log::NopLogger());
  // There is no result to check for these two calls; they only have to return normally.
  nop->Info("dropped", {});
  nop->Error(base::Error("dropped"), {});

  auto counting = std::make_shared<countingLogger>();
  registry.RegisterLogger(counting);
  // Fetched through the registry again, since nop still refers to the fallback logger.
  registry.Logger()->Warn("kept", {});
  EXPECT_EQ(counting->messages, 1);
  // Null empties this slot as well, which brings the fallback back rather than a null logger.
  registry.RegisterLogger(nullptr);
  EXPECT_EQ(registry.Logger(), log::NopLogger());
}

TEST(MatchResultTest, SucceededLooksOnlyAtTheError) {
  // The failed result carries 1 as its first value and the successful one 0, so a check that took
  // a nonzero number there for success would get both wrong.
  shared::MatchResult<shared::Region> failed{1, {}, base::Error("no match")};
  EXPECT_FALSE(failed.Succeeded());
  shared::MatchResult<shared::Point> found{0, {3, 4}, std::nullopt};
  EXPECT_TRUE(found.Succeeded());
}

}  // namespace
}  // namespace vorlan::glimt::provider
