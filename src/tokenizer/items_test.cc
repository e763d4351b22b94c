// Counting conversation items: images taken out, counts cached by hash.
#include "tokenizer/items.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "testing/command.h"
#include "testing/temp_dir.h"
#include "tokenizer/bpe.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::tokenizer {
namespace {

using namespace testsupport;
using base::Json;

// The real o200k_base, counting how often it is asked.
class CountingEncoding : public Encoding {
 public:
  explicit CountingEncoding(std::shared_ptr<const Encoding> inner) : inner_(std::move(inner)) {}
  std::string_view Name() const override { return inner_->Name(); }
  std::vector<uint32_t> Encode(std::string_view t) const override {
    calls.fetch_add(1);
    return inner_->Encode(t);
  }
  std::size_t Count(std::string_view t) const override {
    calls.fetch_add(1);
    return inner_->Count(t);
  }
  // Mutable because Encode and Count are const, atomic because the threaded test calls them from
  // eight threads at once.
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<const Encoding> inner_;
};

// Puts a counting wrapper between the tokenizer and the real encoding, so that tests can tell a
// cached count from a fresh one by watching calls.
class ItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = LoadBuiltinEncoding("o200k_base");
    ASSERT_TRUE(real.has_value());
    counting_ = std::make_shared<CountingEncoding>(*real);
    // The loader must be in place before Tokenizer::New below, so that the tokenizer gets the
    // wrapper. It ignores the requested name and returns the same instance each time.
    previous_ = SetEncodingLoader([enc = counting_](std::string_view) { return enc; });
    tok_ = Tokenizer::New("gpt-5.4");
    ASSERT_FALSE(tok_->UseFallback());
  }
  // The loader is set outside this fixture's own objects, so the earlier one has to be put back
  // for whatever test runs next.
  void TearDown() override { SetEncodingLoader(previous_); }

  // The expected value for a text: it asks the built-in encoding directly, past the tokenizer's
  // image handling and cache and without raising the wrapper's call counter.
  std::size_t Plain(const std::string& text) const {
    return LoadBuiltinEncoding("o200k_base").value()->Count(text);
  }

  std::shared_ptr<CountingEncoding> counting_;
  EncodingLoader previous_;
  std::shared_ptr<Tokenizer> tok_;
};

// The file is read into the returned string while the local directory still exists, so callers
// depend on nothing on disk.
std::string PngURL(long w, long h) {
  const vorlan::testing::TempDir dir("itemimg");
  const std::string path = dir / "i.png";
  auto made =
      vorlan::testing::Sh(fmt::format("{} -size {}x{} xc:white {}", kConvert, w, h, path), {.merge_stderr = true});
  EXPECT_TRUE(made.ok()) << made.Describe();
  return "data:image/png;base64," + base::EncodeBase64(ReadAll(path));
}

// SanitizeItem serializes with the same function, so expected texts built through this match its
// output byte for byte, including key order.
std::string Go(const base::OrderedJson& j) { return base::MarshalGo(j).value(); }

TEST_F(ItemsTest, EasyMessageCountsItsJsonWithTheImageOmittedPlusTheEstimate) {
  const std::string url = PngURL(1024, 1024);
  base::OrderedJson item = {{"role", "user"},
                            {"content",
                             {{{"type", "input_text"}, {"text", "what is in this picture?"}},
                              {{"type", "input_image"}, {"image_url", url}, {"detail", "auto"}}}}};
  base::OrderedJson omitted = item;
  omitted["content"][1]["image_url"] = "<image omitted>";
  // 1024x1024 is scaled to 768x768, which is 2 x 2 tiles at 85 tokens, hence 340.
  const std::size_t want = Plain(Go(omitted)) + 340;
  EXPECT_EQ(tok_->CountItemTokens(Go(item)), want);
  EXPECT_EQ(tok_->CountItemTokens(item), want) << "the JSON overload";

  // With "type": "message" the shape is the same; an image without a URL is
  // still replaced there and adds nothing.
  base::OrderedJson typed = {{"type", "message"},
                             {"role", "user"},
                             {"content",
                              {{{"type", "input_image"}, {"image_url", ""}},
                               {{"type", "input_image"}, {"image_url", url}}}}};
  base::OrderedJson typed_omitted = typed;
  typed_omitted["content"][0]["image_url"] = "<image omitted>";
  typed_omitted["content"][1]["image_url"] = "<image omitted>";
  // Both parts take the marker, but only the second has an image to estimate, so 340 is added
  // once.
  EXPECT_EQ(tok_->CountItemTokens(Go(typed)), Plain(Go(typed_omitted)) + 340);

  // Other shapes replace only parts that have a URL.
  base::OrderedJson other = typed;
  other["type"] = "custom_message";
  base::OrderedJson other_omitted = other;
  // Part 0 keeps its empty string here, unlike in the typed message above.
  other_omitted["content"][1]["image_url"] = "<image omitted>";
  EXPECT_EQ(tok_->CountItemTokens(Go(other)), Plain(Go(other_omitted)) + 340);
}

// Each text here contains "input_image", so it gets past the substring check and leaves
// SanitizeItem at a later exit: no role, a failed parse, or content that is not an array.
TEST_F(ItemsTest, ItemsWithoutARoleCountAsTheirText) {
  const std::string url = PngURL(64, 64);
  base::OrderedJson output = {{"type", "function_call_output"},
                              {"call_id", "call_1"},
                              {"output", Go({{"type", "input_image"}, {"image_url", url}})}};
  EXPECT_EQ(tok_->CountItemTokens(Go(output)), Plain(Go(output)));
  base::OrderedJson no_role = {{"content", {{{"type", "input_image"}, {"image_url", url}}}}};
  EXPECT_EQ(tok_->CountItemTokens(Go(no_role)), Plain(Go(no_role)));
  const std::string broken = R"({"role":"user","content":[{"type":"input_image")";
  EXPECT_EQ(tok_->CountItemTokens(broken), Plain(broken)) << "text that does not parse";
  EXPECT_EQ(tok_->CountItemTokens(R"({"role":"user","content":"input_image"})"),
            Plain(R"({"role":"user","content":"input_image"})"))
      << "content that is not a list";
}

TEST_F(ItemsTest, CacheEncodesEachDistinctTextOnce) {
  const std::string a = R"({"role":"user","content":[{"type":"input_text","text":"hello there"}]})";
  std::string b = a;
  // Turns "hello" into "jello": the length stays the same, so only the content can tell the two
  // texts apart.
  b[b.find("hello")] = 'j';
  const std::size_t first = tok_->CountItemTokens(a);
  EXPECT_EQ(counting_->calls.load(), 1);
  EXPECT_EQ(tok_->CountItemTokens(a), first);
  EXPECT_EQ(counting_->calls.load(), 1) << "the second count comes from the cache";
  tok_->CountItemTokens(b);
  EXPECT_EQ(counting_->calls.load(), 2) << "one changed character encodes again";

  // Image estimates are never cached: the same item with another image gives
  // another total without encoding again.
  auto with = [](const std::string& url) {
    return Go({{"role", "user"}, {"content", {{{"type", "input_image"}, {"image_url", url}}}}});
  };
  // Both items become the same text once the marker replaces the URL, so the second finds the
  // first one's cached count. Only the estimates differ: 85 for 100x100 and 680 for 2048x768.
  const std::size_t small = tok_->CountItemTokens(with(PngURL(100, 100)));
  const int calls = counting_->calls.load();
  const std::size_t big = tok_->CountItemTokens(with(PngURL(2048, 768)));
  EXPECT_EQ(counting_->calls.load(), calls);
  EXPECT_EQ(big - small, 680u - 85u);
}

// Compares call counts before and after each repeat, because equal totals alone would not show
// whether the cache was used.
TEST_F(ItemsTest, LongTextsAreCountedOnceShortOnesEachTime) {
  std::string instructions;
  while (instructions.size() < 3 * Tokenizer::kCountCacheMinBytes) instructions += "Use the tools with care. ";
  const std::size_t first = tok_->CountTokens(instructions);
  EXPECT_EQ(first, Plain(instructions));
  // Taken after the first count, so any later rise means the long text was encoded again.
  const int calls = counting_->calls.load();
  EXPECT_EQ(tok_->CountTokens(instructions), first);
  EXPECT_EQ(counting_->calls.load(), calls) << "a long text comes from the cache";
  // The same text as an item's JSON shares the entry.
  EXPECT_EQ(tok_->CountItemTokens(instructions), first);
  EXPECT_EQ(counting_->calls.load(), calls);

  // Has to stay shorter than kCountCacheMinBytes for both calls below to reach the encoding.
  const std::string shortText = "a short line";
  tok_->CountTokens(shortText);
  tok_->CountTokens(shortText);
  EXPECT_EQ(counting_->calls.load(), calls + 2) << "short texts are cheaper to encode than to hash";
}

// One tokenizer is shared by all the threads, which start on a cold cache and count the same
// items, so they compete to fill the same entries.
TEST_F(ItemsTest, EightThreadsAgreeOnAWindow) {
  std::vector<std::string> window;
  // The running number in each item makes all 2000 texts distinct, which the lower bound on calls
  // below relies on. Every third item has no role; the others alternate between two roles.
  for (int i = 0; i < 2000; ++i) {
    base::OrderedJson item;
    if (i % 3 == 0) {
      item = {{"type", "function_call_output"},
              {"call_id", fmt::format("call_{}", i)},
              {"output", fmt::format("line {}\n", i * 7)}};
    } else {
      item = {{"role", i % 2 ? "user" : "assistant"},
              {"content",
               {{{"type", "input_text"},
                 {"text", fmt::format("message {} about item {} of the window", i, i % 97)}}}}};
    }
    window.push_back(Go(item));
  }
  std::size_t want = 0;
  // Summed on one thread and outside the tokenizer, so the threads are compared with an
  // independent total.
  for (const auto& item : window) want += Plain(item);

  // Sized up front so that each thread writes only its own element and needs no lock; the totals
  // are read after the joins.
  std::vector<std::size_t> totals(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The later rounds should be answered from the cache. Without one, 8 threads x 3 rounds x
      // 2000 items would make 48000 calls, against the 16000 allowed below.
      for (int round = 0; round < 3; ++round) totals[t] = tok_->CountMessagesTokens(window);
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t total : totals) EXPECT_EQ(total, want);
  EXPECT_LE(counting_->calls.load(), 2000 * 8)
      << "races may encode an item twice, never more per thread";
  // Each distinct text has to be encoded at least once before a cached count can exist.
  EXPECT_GE(counting_->calls.load(), 2000);
}

// The text never mentions "input_image", so the default result comes back: json stays empty and
// the caller is to count the original.
TEST(SanitizeItem, LeavesImageFreeItemsUnparsed) {
  const std::string text = R"({"role":"user","content":[{"type":"input_text","text":"hi"}]})";
  const SanitizedItem s = SanitizeItem(text);
  EXPECT_FALSE(s.replaced);
  EXPECT_EQ(s.image_tokens, 0u);
}

}  // namespace
}  // namespace vorlan::tokenizer
