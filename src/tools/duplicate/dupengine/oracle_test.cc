// Our scanners against Debian's python3-pygments: for every sample file,
// `pygmentize -f raw` gives the lexer's token stream, which is mapped through
// the kind table and compared with ours byte by byte.
//
// What is compared: the class of every byte that is not white space. Kinds
// are compared as they are, except that operator and punctuation count as
// one class: they share a hash letter, so the split between them never
// changes a frame, and each pygments lexer draws that line differently.
// White space is left out because pygments types it as Text in some states
// and as Text.Whitespace in others; ours is always Text.Whitespace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/command.h"
#include "tools/duplicate/dupengine/dupengine.h"
#include "tools/duplicate/dupengine/test_support.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

using testsupport::ReadAll;

constexpr const char* kPygmentize = "/usr/bin/pygmentize";

void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A Python string literal as repr() writes it.
bool DecodeRepr(std::string_view r, std::string* out) {
  if (r.size() < 2 || (r.front() != '\'' && r.front() != '"') || r.back() != r.front())
    return false;
  r = r.substr(1, r.size() - 2);
  for (size_t i = 0; i < r.size(); i++) {
    if (r[i] != '\\') {
      out->push_back(r[i]);
      continue;
    }
    if (++i >= r.size()) return false;
    const char e = r[i];
    auto hex = [&](size_t n) -> bool {
      if (i + n >= r.size()) return false;
      const uint32_t cp =
          static_cast<uint32_t>(std::stoul(std::string(r.substr(i + 1, n)), nullptr, 16));
      AppendUtf8(cp, *out);
      i += n;
      return true;
    };
    switch (e) {
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '\'':
        out->push_back('\'');
        break;
      case '"':
        out->push_back('"');
        break;
      case 'x':
        if (!hex(2)) return false;
        break;
      case 'u':
        if (!hex(4)) return false;
        break;
      case 'U':
        if (!hex(8)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

char ClassOf(Kind k) {
  switch (k) {
    case Kind::kKeyword:
      return 'K';
    case Kind::kName:
      return 'N';
    case Kind::kString:
      return 'S';
    case Kind::kNumber:
      return 'D';
    case Kind::kOperator:
    case Kind::kPunctuation:
      return 'P';
    case Kind::kComment:
      return 'C';
    default:
      return 'T';
  }
}

struct Classified {
  std::string text;     // the bytes, concatenated
  std::string classes;  // one class letter per byte
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

struct Sample {
  const char* file;
  const char* format;  // our format, and pygments' lexer alias
};

const Sample kSamples[] = {
    {"sample.c", "c"},           {"sample.cpp", "cpp"},       {"sample.m", "objective-c"},
    {"sample.cs", "csharp"},     {"Sample.java", "java"},     {"sample.kt", "kotlin"},
    {"sample.go", "go"},         {"sample.rs", "rust"},       {"sample.py", "python"},
    {"sample.js", "javascript"}, {"sample.ts", "typescript"}, {"sample.php", "php"},
    {"sample.rb", "ruby"},       {"sample.sh", "bash"},       {"sample.lua", "lua"},
    {"sample.css", "css"},       {"sample.html", "html"},     {"sample.json", "json"},
    {"sample.yaml", "yaml"},     {"sample.md", "markdown"},
};

class PygmentsOracle : public ::testing::TestWithParam<Sample> {};

TEST_P(PygmentsOracle, ByteKindsAgree) {
  const Sample& s = GetParam();
  const std::string path = std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/oracle/" + s.file;
  const std::string content = ReadAll(path);
  ASSERT_FALSE(content.empty()) << path;

  const auto run = vorlan::testing::RunArgv({kPygmentize, "-f", "raw", "-O", "stripnl=False", "-l", s.format, path});
  ASSERT_TRUE(run.ok()) << "pygmentize failed on " << s.file;
  Classified theirs;
  size_t start = 0;
  while (start < run.out.size()) {
    size_t nl = run.out.find('\n', start);
    if (nl == std::string::npos) nl = run.out.size();
    const std::string_view line = std::string_view(run.out).substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string_view::npos) << line;
    std::string value;
    ASSERT_TRUE(DecodeRepr(line.substr(tab + 1), &value)) << line;
    theirs.text += value;
    theirs.classes.append(value.size(), ClassOf(KindOfTokenType(line.substr(0, tab))));
  }

  auto tokens = Tokenize(content, s.format);
  ASSERT_TRUE(tokens.has_value());
  Classified ours;
  for (const Token& t : *tokens) {
    ours.text += t.Value;
    ours.classes.append(t.Value.size(), ClassOf(t.Type));
  }
  // Both cover the whole text.
  ASSERT_EQ(ours.text, content) << s.file;
  ASSERT_EQ(theirs.text, content) << s.file;

  int mismatches = 0;
  int line = 1;
  for (size_t i = 0; i < content.size(); i++) {
    if (content[i] == '\n') line++;
    if (IsBlank(content[i]) || ours.classes[i] == theirs.classes[i]) continue;
    if (++mismatches > 12) continue;
    const size_t a = content.rfind('\n', i) == std::string::npos ? 0 : content.rfind('\n', i) + 1;
    const size_t b = content.find('\n', i);
    ADD_FAILURE() << s.file << ":" << line << " byte '" << content[i] << "': ours "
                  << ours.classes[i] << ", pygments " << theirs.classes[i] << "\n  "
                  << content.substr(a, b - a) << "\n  ours     " << ours.classes.substr(a, b - a)
                  << "\n  pygments " << theirs.classes.substr(a, b - a);
    // One report per line is enough.
    i = b == std::string::npos ? content.size() : b - 1;
  }
  EXPECT_EQ(mismatches, 0) << s.file;
}

// Every scanner covers any text whole, in order: each sample cut at every
// byte (unterminated strings, comments, heredocs), and random bytes.
TEST_P(PygmentsOracle, EveryPrefixAndNoiseIsCoveredWhole) {
  const Sample& s = GetParam();
  const std::string content =
      ReadAll(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/oracle/" + s.file);
  auto joined = [&](std::string_view text) {
    auto tokens = Tokenize(text, s.format);
    std::string out;
    if (tokens) {
      for (const Token& t : *tokens) out += t.Value;
    }
    return out;
  };
  for (size_t n = 0; n <= content.size(); n++) {
    const std::string_view prefix = std::string_view(content).substr(0, n);
    ASSERT_EQ(joined(prefix), prefix) << s.file << " cut at " << n;
  }
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; round++) {
    std::string noise;
    for (int k = 0; k < 64; k++) {
      seed = seed * 1103515245 + 12345;
      // Bias towards the bytes that open and close constructs.
      const char* specials = "\"'`#/*<>{}[]()$@:;\\\n \r?!=-";
      noise.push_back((seed >> 16) % 3 == 0 ? static_cast<char>(seed >> 8)
                                            : specials[(seed >> 8) % std::strlen(specials)]);
    }
    ASSERT_EQ(
        joined(noise), std::string(noise.size() ? "" : "") +
                           [&] {
                             std::string normal;
                             for (size_t k = 0; k < noise.size(); k++) {
                               if (noise[k] == '\r') {
                                 normal.push_back('\n');
                                 if (k + 1 < noise.size() && noise[k + 1] == '\n') k++;
                               } else {
                                 normal.push_back(noise[k]);
                               }
                             }
                             return normal;
                           }())
        << s.file << " round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, PygmentsOracle, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& info) {
                           std::string name = info.param.format;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vorlan::tools::duplicate::dupengine
