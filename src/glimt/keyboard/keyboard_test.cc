/*
 * Checks the keyboard controller against a provider double that writes down each call with the
 * fake clock's reading, so one string tells what was done, with which arguments and when. The
 * fixture gives the same clock to the context the pauses run on and to the double that stamps the
 * calls. Calls expected to wait go through testing::RunAdvancing with that clock and a 1 ms step.
 * Cancellation, refused input and an empty registry are then judged by which calls were recorded,
 * what was logged and how far the clock had moved.
 */
#include "glimt/keyboard/keyboard.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "glimt/util/fake_clock_driver_test.h"

namespace vorlan::glimt::keyboard {
namespace {

using namespace std::chrono_literals;

// Records each call with the fake clock's time in milliseconds.
class recordingKeyboard final : public provider::KeyboardProvider {
 public:
  explicit recordingKeyboard(std::shared_ptr<base::FakeClock> clock) : clock_(std::move(clock)) {}
  std::vector<std::string> calls;
  // Kept apart from calls, so the delay handed over by the constructor does not show up in the
  // expected call lists.
  std::vector<base::Duration> delays;
  // Runs after its call is recorded, so a hook that cancels the context still leaves its own
  // character in calls.
  std::function<void(const std::string&)> on_type;

  base::Result<void> Click(const base::Context&, const std::vector<shared::Key>& keys) override {
    return note("Click", keys);
  }
  base::Result<void> PressKey(const base::Context&, const std::vector<shared::Key>& keys) override {
    return note("PressKey", keys);
  }
  base::Result<void> ReleaseKey(const base::Context&,
                                const std::vector<shared::Key>& keys) override {
    return note("ReleaseKey", keys);
  }
  void SetKeyboardDelay(provider::Duration d) override { delays.push_back(d); }
  base::Result<void> Type(const base::Context&, const std::string& text) override {
    calls.push_back("Type(" + text + ")@" + now());
    // An empty std::function throws when called, and only one test sets this hook.
    if (on_type) on_type(text);
    return base::Ok();
  }

 private:
  std::string now() const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
            .count());
  }
  base::Result<void> note(const std::string& op, const std::vector<shared::Key>& keys) {
    std::string s = op + "(";
    // The comma precedes each key but the first: LeftControl and C at 300 ms become
    // "Click(LeftControl,C)@300".
    for (size_t i = 0; i < keys.size(); ++i) s += (i ? "," : "") + shared::String(keys[i]);
    calls.push_back(s + ")@" + now());
    return base::Ok();
  }
  std::shared_ptr<base::FakeClock> clock_;
};

class recordingLogger final : public log::Logger {
 public:
  std::vector<std::pair<std::string, std::string>> errors;  // message, component
  void Trace(std::string_view, const log::Fields&) override {}
  void Debug(std::string_view, const log::Fields&) override {}
  void Info(std::string_view, const log::Fields&) override {}
  void Warn(std::string_view, const log::Fields&) override {}
  void Error(const base::Error& err, const log::Fields& fields) override {
    auto it = fields.find("component");
    errors.emplace_back(err.Message(), it == fields.end()
                                           ? std::string("<none>")
                                           : std::any_cast<std::string>(it->second));
  }
};

// Members are initialised in the order they are declared, and each needs the ones above it. The
// provider must be registered before the Keyboard is built, because the constructor is what hands
// it the first delay.
struct keyboardFixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<recordingKeyboard> provider = std::make_shared<recordingKeyboard>(clock);
  std::shared_ptr<provider::Registry> registry = [this] {
    auto r = std::make_shared<provider::Registry>();
    r->RegisterKeyboard(provider);
    return r;
  }();
  Keyboard keyboard{registry};

  base::Result<void> Type(std::vector<TypeValue> values) {
    return testing::RunAdvancing(*clock, 1ms, [&] { return keyboard.Type(ctx, values); });
  }
};

TEST(KeyboardTest, NewHandsTheProviderTheTypingPace) {
  keyboardFixture f;
  EXPECT_EQ(f.keyboard.GetConfig().AutoDelay, 300ms);
  EXPECT_EQ(f.provider->delays, (std::vector<base::Duration>{300ms}));
  f.keyboard.SetAutoDelay(20ms);
  EXPECT_EQ(f.provider->delays, (std::vector<base::Duration>{300ms, 20ms}));
}

TEST(KeyboardTest, TextsAreJoinedAndTypedOneCharacterAfterEachPause) {
  keyboardFixture f;
  ASSERT_TRUE(f.Type({std::string("ab"), std::string("c")}).has_value());
  // The joining space is a character like the others and costs its own pause: "ab c" makes four
  // pauses of 300 ms, ending at 1200.
  EXPECT_EQ(f.provider->calls, (std::vector<std::string>{"Type(a)@300", "Type(b)@600",
                                                         "Type( )@900", "Type(c)@1200"}));
}

TEST(KeyboardTest, MultiByteCharactersAndBadBytesAreOneCharacterEach) {
  keyboardFixture f;
  f.keyboard.SetAutoDelay(0ms);
  // C3 A9 is one two-byte UTF-8 character and must arrive whole. FF cannot occur in UTF-8 and is
  // expected as U+FFFD, the bytes EF BF BD. With no delay, all three calls carry time 0.
  ASSERT_TRUE(f.Type({std::string("\xC3\xA9z\xFF")}).has_value());
  EXPECT_EQ(f.provider->calls,
            (std::vector<std::string>{"Type(\xC3\xA9)@0", "Type(z)@0", "Type(\xEF\xBF\xBD)@0"}));
}

TEST(KeyboardTest, MixedValuesFailAndTypeNothing) {
  // Both orders are tried, so a check that looked only at the first value's kind would not pass.
  for (const auto& values : std::vector<std::vector<TypeValue>>{
           {std::string("x"), shared::Key::A}, {shared::Key::A, std::string("x")}}) {
    keyboardFixture f;
    auto r = f.Type(values);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "keyboard type expects either only strings or only shared.Key values");
    EXPECT_TRUE(f.provider->calls.empty());
    // A clock still at zero shows that the mix was refused before any pause.
    EXPECT_EQ(f.clock->Now().time_since_epoch(), base::Duration::zero());
  }
}

TEST(KeyboardTest, KeysAreOneTapAfterOnePause) {
  keyboardFixture f;
  ASSERT_TRUE(f.Type({shared::Key::LeftControl, shared::Key::C}).has_value());
  EXPECT_EQ(f.provider->calls, (std::vector<std::string>{"Click(LeftControl,C)@300"}));
  ASSERT_TRUE(testing::RunAdvancing(*f.clock, 1ms, [&] {
                return f.keyboard.Press(f.ctx, {shared::Key::LeftShift});
              }).has_value());
  ASSERT_TRUE(testing::RunAdvancing(*f.clock, 1ms, [&] {
                return f.keyboard.Release(f.ctx, {shared::Key::LeftShift});
              }).has_value());
  // The clock and the list carry on from the tap above, so the three actions, one pause each, land
  // at 300, 600 and 900.
  EXPECT_EQ(f.provider->calls,
            (std::vector<std::string>{"Click(LeftControl,C)@300", "PressKey(LeftShift)@600",
                                      "ReleaseKey(LeftShift)@900"}));
}

TEST(KeyboardTest, NothingToDoReturnsAtOnceWithoutAPause) {
  keyboardFixture f;
  // These calls run without RunAdvancing: nothing moves the clock here, so a pause taken by
  // mistake would not end.
  EXPECT_TRUE(f.keyboard.Type(f.ctx, {}).has_value());
  EXPECT_TRUE(f.keyboard.TypeText(f.ctx, {}).has_value());
  EXPECT_TRUE(f.keyboard.Tap(f.ctx, {}).has_value());
  EXPECT_TRUE(f.keyboard.Press(f.ctx, {}).has_value());
  EXPECT_TRUE(f.keyboard.Release(f.ctx, {}).has_value());
  EXPECT_TRUE(f.provider->calls.empty());
}

TEST(KeyboardTest, CancelMidTextStopsAtTheNextCharacter) {
  keyboardFixture f;
  auto [ctx, cancel] = base::WithCancel(f.ctx);
  // The copy c is an init capture because structured bindings cannot be captured by name before
  // C++20.
  f.provider->on_type = [&, c = cancel](const std::string& t) {
    // The cancel comes from inside the call for "b" at 600 ms, so "b" is recorded and the pause
    // before "c" is the one that fails.
    if (t == "b") c();
  };
  auto r = testing::RunAdvancing(*f.clock, 1ms,
                                 [&, c = ctx] { return f.keyboard.TypeText(c, {"abcd"}); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(f.provider->calls, (std::vector<std::string>{"Type(a)@300", "Type(b)@600"}));
  // An ended context fails every pausing call, even with no pause to take.
  f.keyboard.SetAutoDelay(0ms);
  EXPECT_FALSE(f.keyboard.Tap(ctx, {shared::Key::A}).has_value());
}

TEST(KeyboardTest, EmptyRegistryLogsOneErrorNamingTheKeyboard) {
  auto clock = std::make_shared<base::FakeClock>();
  auto ctx = base::Context::Background(clock);
  auto registry = std::make_shared<provider::Registry>();
  auto logger = std::make_shared<recordingLogger>();
  registry->RegisterLogger(logger);
  Keyboard keyboard(registry);
  EXPECT_TRUE(logger->errors.empty());  // New does not complain
  auto r = testing::RunAdvancing(*clock, 1ms, [&] { return keyboard.TypeText(ctx, {"hi"}); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "provider \"keyboard\" is not registered");
  // The text has two characters but leaves one entry: the first failed lookup ends the typing.
  EXPECT_EQ(logger->errors, (std::vector<std::pair<std::string, std::string>>{
                                {"provider \"keyboard\" is not registered", "keyboard"}}));
  // The typing step looks up before pausing: no time went by.
  EXPECT_EQ(clock->Now().time_since_epoch(), base::Duration::zero());
  // The tap step pauses first.
  r = testing::RunAdvancing(*clock, 1ms, [&] { return keyboard.Tap(ctx, {shared::Key::A}); });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(clock->Now().time_since_epoch(), base::Duration(300ms));
  keyboard.SetAutoDelay(1ms);
  // TypeText, Tap and SetAutoDelay each leave one entry; unlike the constructor, SetAutoDelay
  // reports an empty slot.
  EXPECT_EQ(logger->errors.size(), 3u);
  // A null registry stands for an empty one.
  Keyboard none(nullptr);
  // No clock has to be advanced, since the lookup fails before the first pause.
  EXPECT_FALSE(none.TypeText(ctx, {"x"}).has_value());
}

}  // namespace
}  // namespace vorlan::glimt::keyboard
