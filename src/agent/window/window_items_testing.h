// Test helpers for window tables: windows written as short specs, a scripted
// token counter, and a check that an input window came back untouched.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/window/compaction_split.h"
#include "agent/window/window_items.h"

namespace vorlan::testing {}

namespace vorlan::agent::testing {

// As in agent/testing/scripted_model.h: code that names testing::ResponsesFake
// inside vorlan::agent keeps meaning the gateway's when this namespace is
// open too (a unity batch may put both kinds of tests together).
using namespace ::vorlan::testing;

inline std::string ReadTestdata(const std::string& name) {
  auto path = std::filesystem::path(VORLAN_TEST_SOURCE_DIR) / "testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One item per entry, each with distinct bytes (its position is written into
// it):
//   user  asst  sys  reason         plain messages and a reasoning item
//   call:ID  ccall:ID               function_call, custom_tool_call
//   out:ID   cout:ID                function_call_output, custom_tool_call_output
// An optional "/N" suffix gives the item N tokens for ScriptedCounter.
struct SpecWindow {
  Window window;
  std::vector<int> tokens;
};

inline WindowItem ItemFromSpec(std::string_view spec, size_t position) {
  std::string kind(spec.substr(0, spec.find(':')));
  std::string id = spec.find(':') == std::string_view::npos
                       ? std::string()
                       : std::string(spec.substr(spec.find(':') + 1));
  std::string tag = "i" + std::to_string(position);
  base::OrderedJson o = base::OrderedJson::object();
  if (kind == "user" || kind == "asst" || kind == "sys") {
    o["role"] = kind == "user" ? "user" : kind == "asst" ? "assistant" : "system";
    o["content"] = "text " + tag;
    if (kind == "asst") {
      o = base::OrderedJson::object();
      o["type"] = "message";
      o["id"] = tag;
      o["role"] = "assistant";
      o["content"] = {{{"type", "output_text"}, {"text", "text " + tag}}};
    }
  } else if (kind == "reason") {
    o["type"] = "reasoning";
    o["id"] = tag;
    o["summary"] = base::OrderedJson::array();
  } else if (kind == "call" || kind == "ccall") {
    o["type"] = kind == "call" ? "function_call" : "custom_tool_call";
    o["id"] = tag;
    o["call_id"] = id;
    o["name"] = "tool";
    o[kind == "call" ? "arguments" : "input"] = "{}";
  } else if (kind == "out" || kind == "cout") {
    o["type"] = kind == "out" ? "function_call_output" : "custom_tool_call_output";
    o["call_id"] = id;
    o["output"] = "result " + tag;
  } else {
    ADD_FAILURE() << "unknown item spec " << spec;
  }
  return WindowItem::Built(o);
}

inline SpecWindow FromSpecs(const std::vector<std::string>& specs) {
  SpecWindow w;
  for (size_t i = 0; i < specs.size(); ++i) {
    std::string_view s = specs[i];
    int tokens = 1;
    if (auto slash = s.rfind('/'); slash != std::string_view::npos) {
      tokens = std::stoi(std::string(s.substr(slash + 1)));
      s = s.substr(0, slash);
    }
    w.window.push_back(ItemFromSpec(s, i));
    w.tokens.push_back(tokens);
  }
  return w;
}

inline Window W(const std::vector<std::string>& specs) { return FromSpecs(specs).window; }

// Short specs of a window, for failure messages.
inline std::string Describe(const Window& w) {
  std::string out = "[";
  for (size_t i = 0; i < w.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& it = w[i];
    if (!it.Type().empty()) {
      out += it.Type();
    } else {
      out += it.Role();
    }
    if (!it.CallID().empty() || IsToolCallType(it.Type()) || IsToolOutputType(it.Type())) {
      out += ":\"" + it.CallID() + "\"";
    }
  }
  return out + "]";
}

// A fixed count per item, looked up by the item's bytes; texts count 1 per
// character.
class ScriptedCounter : public TokenCounter {
 public:
  explicit ScriptedCounter(const SpecWindow& w) {
    for (size_t i = 0; i < w.window.size(); ++i) counts_[w.window[i].JSON()] = w.tokens[i];
  }
  int64_t CountTokens(std::string_view text) const override { return static_cast<int64_t>(text.size()); }
  int64_t CountItemTokens(std::string_view item_json) const override {
    auto it = counts_.find(std::string(item_json));
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::unordered_map<std::string, int> counts_;
};

// Holds the handles and bytes of a window; Check fails when the window no
// longer has exactly those.
class Frozen {
 public:
  explicit Frozen(const Window& w) : copy_(w) {
    for (const auto& item : w) bytes_.push_back(item.JSON());
  }
  void Check(const Window& w) const {
    ASSERT_EQ(w.size(), copy_.size()) << "input window changed length";
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_TRUE(w[i].SameAs(copy_[i])) << "input handle " << i << " replaced";
      EXPECT_EQ(w[i].JSON(), bytes_[i]) << "input bytes " << i << " changed";
    }
  }

 private:
  Window copy_;
  std::vector<std::string> bytes_;
};

// Strings of the members given, for comparing windows by kind and id.
inline std::vector<std::string> Specs(const Window& w) {
  std::vector<std::string> out;
  for (const auto& it : w) {
    std::string t = it.Type();
    if (t == "function_call") {
      out.push_back("call:" + it.CallID());
    } else if (t == "custom_tool_call") {
      out.push_back("ccall:" + it.CallID());
    } else if (t == "function_call_output") {
      out.push_back("out:" + it.CallID());
    } else if (t == "custom_tool_call_output") {
      out.push_back("cout:" + it.CallID());
    } else if (t == "reasoning") {
      out.push_back("reason");
    } else if (it.Role() == "assistant") {
      out.push_back("asst");
    } else if (it.Role() == "system") {
      out.push_back("sys");
    } else {
      out.push_back("user");
    }
  }
  return out;
}

// Single items for hand-written windows: a user message, a shell call and
// its "ok" output, and a window's items as their JSON texts.
inline WindowItem UserItem(std::string_view text) { return buildUserMessageItem(text, {}, {}); }
inline WindowItem ShellCallItem(std::string_view id) {
  return WindowItem::Verbatim(R"({"type":"function_call","call_id":")" + std::string(id) +
                              R"(","name":"shell","arguments":"{}"})");
}
inline WindowItem OkOutputItem(std::string_view id) { return buildFunctionCallOutputItem(id, "ok"); }
inline std::vector<std::string> ItemJSONs(const Window& w) {
  std::vector<std::string> out;
  for (const auto& item : w) out.push_back(item.JSON());
  return out;
}

}  // namespace vorlan::agent::testing
