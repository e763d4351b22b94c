// Our encoder against npm tiktoken's encode_ordinary over the shared corpus.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "testing/command.h"
#include "testing/temp_dir.h"
#include "tokenizer/bpe.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::tokenizer {
namespace {

using namespace testsupport;

class ParityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new vorlan::testing::TempDir("corpus");
    dir_ = new std::string(tmp_->Str());
    const std::string corpus = *dir_ + "/corpus", ids = tmp_->Mkdir("ids");
    auto made = vorlan::testing::Sh(
        fmt::format("python3 {}/make_corpus.py {} --root {}", VORLAN_TOKENIZER_SOURCE_DIR, corpus, VORLAN_SOURCE_ROOT),
        {.merge_stderr = true});
    ASSERT_TRUE(made.ok()) << made.Describe();
    auto peer = vorlan::testing::Sh(
        fmt::format("node {}/peer_tokens.cjs ids {} {} {}", VORLAN_TOKENIZER_SOURCE_DIR, VORLAN_NPM_DIR, corpus, ids),
        {.merge_stderr = true});
    ASSERT_TRUE(peer.ok()) << peer.Describe() << "\n(the npm peers come from scripts/setup)";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  static vorlan::testing::TempDir* tmp_;
  static std::string* dir_;
};
vorlan::testing::TempDir* ParityTest::tmp_ = nullptr;
std::string* ParityTest::dir_ = nullptr;

std::vector<uint32_t> ReadIds(const std::string& path) {
  const std::string raw = ReadAll(path);
  std::vector<uint32_t> ids(raw.size() / 4);
  std::memcpy(ids.data(), raw.data(), ids.size() * 4);
  return ids;
}

TEST_F(ParityTest, EveryCorpusFileMatchesTiktokenTokenForToken) {
  auto manifest = base::ParseJSON(ReadAll(*dir_ + "/corpus/manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  int compared = 0;
  for (const char* name : {"o200k_base", "p50k_base"}) {
    auto enc = LoadBuiltinEncoding(name);
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    for (const auto& m : *manifest) {
      if (!m["peer"].get<bool>()) continue;
      const std::string file = m["file"].get<std::string>();
      const std::string text = ReadAll(*dir_ + "/corpus/" + file);
      const std::vector<uint32_t> want = ReadIds(*dir_ + "/ids/" + file + "." + name + ".ids");
      const std::vector<uint32_t> got = (*enc)->Encode(text);
      std::size_t i = 0;
      while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
      EXPECT_TRUE(i == got.size() && i == want.size())
          << name << " " << file << ": first difference at token " << i << " of " << want.size()
          << " (we have " << got.size() << ")";
      EXPECT_EQ((*enc)->Count(text), want.size()) << name << " " << file;
      ++compared;
    }
  }
  EXPECT_GE(compared, 20);
}

TEST(Encoder, SpecialTokenMarkersAreOrdinaryText) {
  for (const char* name : {"o200k_base", "p50k_base"}) {
    auto enc = LoadBuiltinEncoding(name);
    ASSERT_TRUE(enc.has_value());
    const auto ids = (*enc)->Encode("<|endoftext|>");
    EXPECT_GT(ids.size(), 1u) << name;
    for (uint32_t id : ids) EXPECT_NE(id, std::string_view(name) == "p50k_base" ? 50256u : 199999u);
  }
}

// Peers cannot take this file (their merge is quadratic in a piece's
// length); a run of one letter merges into the same blocks however long it
// is, so a long run is a short run repeated, and must stay fast.
TEST(Encoder, MegabyteOfOneLetterIsLinearAndRepeatsTheShortRun) {
  for (const char* name : {"o200k_base", "p50k_base"}) {
    auto enc = LoadBuiltinEncoding(name);
    ASSERT_TRUE(enc.has_value());
    const auto unit = (*enc)->Encode(std::string(1 << 14, 'a'));
    // The thread's own CPU time, so time spent waiting for a core on a
    // loaded machine does not count.
    auto cpuSeconds = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    auto timed = [&](std::size_t n, std::vector<uint32_t>* ids) {
      const std::string text(n, 'a');
      const double start = cpuSeconds();
      *ids = (*enc)->Encode(text);
      return cpuSeconds() - start;
    };
    std::vector<uint32_t> small, ids;
    const double small_s = timed(1 << 16, &small);
    const double big_s = timed(1 << 20, &ids);
    ASSERT_EQ(ids.size(), unit.size() * 64) << name;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != unit[i % unit.size()]) {
        ADD_FAILURE() << name << ": token " << i << " differs";
        break;
      }
    }
    // Sixteen times the text: about sixteen times the time (n log n allows a
    // little more); a quadratic merge would take 256 times as long.
    EXPECT_LT(big_s, 64 * small_s + 0.05)
        << name << ": " << small_s << " s for 64 KiB, " << big_s << " s for 1 MiB";
  }
}

TEST(RepairUTF8, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},          // truncated four-byte sequence: one
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\xA0", "\xEF\xBF\xBD"},
      {"\xF5", "\xEF\xBF\xBD"},
      {"a\xC3\x28", "a\xEF\xBF\xBD("},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE"},  // a noncharacter is still valid
  };
  for (const auto& c : cases) EXPECT_EQ(RepairUTF8(c.in), c.want) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vorlan::tokenizer
