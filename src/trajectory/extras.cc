/*
 * Collects token ids, log-probabilities, the cached token count and a few related fields from the
 * raw JSON of a model response. extractVLLMExtras fills one record in a fixed order: top-level
 * fields, then the choices and output lists, whose completion values count only while Logprobs is
 * empty, and finally the message lists, used only for id lists still empty. That order decides
 * which source wins, so moving a step can change the result. Parts of an unexpected shape are
 * skipped, and text that doesn't parse to an object gives an empty record, not an error.
 */
#include "trajectory/extras.h"

#include <cmath>
#include <limits>
#include <optional>

namespace vorlan::trajectory {
namespace {

using base::Json;

// Gives null for a non-object as well as for an absent key, so callers can look up in any value
// without testing it. The pointer leads into the document and is valid only while that lives; a
// member holding JSON null is still found.
const Json* memberOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The library's is_number_integer is also true for unsigned values, so those are split off and
// bounded: 2^63 is refused because it would not fit int64. A float such as 3.0 is not an integer
// here.
bool isInteger(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max());
}

// A list whose every element is an integer (an empty list too); nullopt for
// any other shape, as a typed decode would refuse it.
std::optional<std::vector<int64_t>> integerList(const Json* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!isInteger(e)) return std::nullopt;
    // isInteger has already bounded the value, so the cast can't wrap.
    out.push_back(e.is_number_unsigned() ? int64_t(e.get<uint64_t>()) : e.get<int64_t>());
  }
  return out;
}

// All or nothing: [-0.5, null] gives nullopt, whereas parseTokenLogprobs would keep the -0.5.
// Integers are accepted and widened.
std::optional<std::vector<double>> numberList(const Json* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_number()) return std::nullopt;
    out.push_back(e.get<double>());
  }
  return out;
}

// A list of objects (null elements read as empty objects); nullptr otherwise.
bool isObjectList(const Json* v) {
  if (v == nullptr || !v->is_array()) return false;
  for (const Json& e : *v) {
    if (!e.is_object() && !e.is_null()) return false;
  }
  return true;
}

// A number cut towards zero, kept inside int64.
int64_t truncated(double d) {
  // NaN has to go first: it fails both range tests below, and casting it to an integer is
  // undefined.
  if (std::isnan(d)) return 0;
  // The constant is 2^63 as a double. The largest int64 has no exact double, so the test is >= and
  // the cast below sees only values that fit. 1.9 gives 1 and -1.9 gives -1.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Reads two shapes: an object with separate "token_ids" and "token_logprobs" arrays, or an array
// with one object per token. Elements that aren't numbers are dropped from their own list only, so
// ids and values may differ in length: [{"logprob": -0.5, "token_id": 7}, {"logprob": null,
// "token_id": 8}] gives values [-0.5] and ids [7, 8].
tokenLogprobs parseTokenLogprobs(const Json& value) {
  tokenLogprobs out;
  if (value.is_object()) {
    if (const Json* ids = memberOf(value, "token_ids"); ids != nullptr && ids->is_array()) {
      for (const Json& e : *ids) {
        if (e.is_number()) out.ids.push_back(truncated(e.get<double>()));
      }
    }
    if (const Json* lps = memberOf(value, "token_logprobs"); lps != nullptr && lps->is_array()) {
      for (const Json& e : *lps) {
        if (e.is_number()) out.values.push_back(e.get<double>());
      }
    }
    return out;
  }
  if (value.is_array()) {
    for (const Json& e : value) {
      if (!e.is_object()) continue;
      if (const Json* lp = memberOf(e, "logprob"); lp != nullptr && lp->is_number()) {
        out.values.push_back(lp->get<double>());
      }
      if (const Json* lp = memberOf(e, "token_logprob"); lp != nullptr && lp->is_number()) {
        out.values.push_back(lp->get<double>());
      }
      if (const Json* id = memberOf(e, "token_id"); id != nullptr && id->is_number()) {
        out.ids.push_back(truncated(id->get<double>()));
      }
    }
  }
  return out;
}

// The first choice only: its logprobs "content" gives the completion's
// log-probabilities (unless the response had its own) and token ids; the
// logprobs object's "prompt_logprobs" adds prompt values; the choice's own
// "prompt_logprobs" adds prompt ids and values.
void vllmChoicesLogprobs(const Json& choices, vllmExtras& extras) {
  // front() on an empty array is undefined, hence the second test.
  if (!choices.is_array() || choices.empty()) return;
  const Json& first = choices.front();
  if (const Json* logprobs = memberOf(first, "logprobs"); logprobs != nullptr && logprobs->is_object()) {
    tokenLogprobs content;
    if (const Json* c = memberOf(*logprobs, "content")) content = parseTokenLogprobs(*c);
    tokenLogprobs prompt;
    if (const Json* p = memberOf(*logprobs, "prompt_logprobs")) prompt = parseTokenLogprobs(*p);
    // Ids are taken only together with their values: if the response had its own logprobs, or the
    // content holds none, the content's ids are left out as well.
    if (!content.values.empty() && extras.Logprobs.empty()) {
      extras.Logprobs = content.values;
      append(extras.CompletionTokenIDs, content.ids);
    }
    append(extras.PromptLogprobs, prompt.values);
  }
  if (const Json* p = memberOf(first, "prompt_logprobs")) {
    tokenLogprobs prompt = parseTokenLogprobs(*p);
    append(extras.PromptTokenIDs, prompt.ids);
    append(extras.PromptLogprobs, prompt.values);
  }
}

void vllmOutputLogprobs(const Json& output, vllmExtras& extras) {
  if (!output.is_array()) return;
  // Gathered across all items before extras is touched. Writing part by part would make Logprobs
  // non-empty after the first part and shut out the rest; this way parts with -0.1 and -0.2 both
  // count.
  tokenLogprobs collected;
  for (const Json& item : output) {
    const Json* content = memberOf(item, "content");
    // One element that is neither an object nor null makes the whole item's content be skipped,
    // not just that element.
    if (!isObjectList(content)) continue;
    for (const Json& part : *content) {
      const Json* lp = memberOf(part, "logprobs");
      if (lp == nullptr) continue;
      tokenLogprobs got = parseTokenLogprobs(*lp);
      append(collected.ids, got.ids);
      append(collected.values, got.values);
    }
  }
  if (!collected.values.empty() && extras.Logprobs.empty()) {
    extras.Logprobs = std::move(collected.values);
    append(extras.CompletionTokenIDs, collected.ids);
  }
}

// Accepts a list of messages, whose "tokens" are joined in order, or a single object with its own
// "tokens". [{"tokens": [1, 2]}, {"tokens": [3]}] gives [1, 2, 3]; a message whose tokens are not
// all integers adds nothing.
std::vector<int64_t> extractResponseMessageTokens(const Json& value) {
  std::vector<int64_t> out;
  if (isObjectList(&value)) {
    for (const Json& message : value) {
      if (auto tokens = integerList(memberOf(message, "tokens"))) append(out, *tokens);
    }
  }
  if (!out.empty()) return out;
  if (auto tokens = integerList(memberOf(value, "tokens"))) return *tokens;
  return {};
}

vllmExtras extractVLLMExtras(std::string_view raw) {
  vllmExtras extras;
  auto parsed = base::ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return extras;
  const Json& root = *parsed;

  if (auto ids = integerList(memberOf(root, "prompt_token_ids"))) extras.PromptTokenIDs = std::move(*ids);
  if (const Json* p = memberOf(root, "prompt_logprobs")) {
    tokenLogprobs prompt = parseTokenLogprobs(*p);
    append(extras.PromptTokenIDs, prompt.ids);
    append(extras.PromptLogprobs, prompt.values);
  }
  // These two assignments replace the whole list, so they must stay ahead of the choices and
  // output steps, which append to it or test whether it is empty.
  if (auto ids = integerList(memberOf(root, "completion_token_ids"))) extras.CompletionTokenIDs = std::move(*ids);
  if (auto lps = numberList(memberOf(root, "logprobs"))) extras.Logprobs = std::move(*lps);
  if (const Json* usage = memberOf(root, "usage")) {
    if (const Json* details = memberOf(*usage, "prompt_tokens_details")) {
      // A count written as 12.0 or "12" is ignored and CachedTokens keeps its initial value.
      if (const Json* cached = memberOf(*details, "cached_tokens"); cached != nullptr && isInteger(*cached)) {
        extras.CachedTokens = cached->is_number_unsigned() ? int64_t(cached->get<uint64_t>()) : cached->get<int64_t>();
      }
    }
  }
  // isObjectList also refuses a null pointer, which is what makes the dereference valid here and
  // for "output".
  if (const Json* choices = memberOf(root, "choices"); isObjectList(choices)) vllmChoicesLogprobs(*choices, extras);
  if (const Json* output = memberOf(root, "output"); isObjectList(output)) vllmOutputLogprobs(*output, extras);
  if (auto ids = integerList(memberOf(root, "mask_ids"))) extras.MaskIDs = std::move(*ids);
  if (auto ids = integerList(memberOf(root, "full_token_ids"))) extras.FullTokenIDs = std::move(*ids);
  if (const Json* sources = memberOf(root, "rl_sources"); sources != nullptr && sources->is_object()) {
    extras.Sources = *sources;
  }
  // Runs after every other source of prompt ids. An empty "prompt_token_ids" list counts as none,
  // so the messages are still consulted; the same holds for the completion ids below.
  if (extras.PromptTokenIDs.empty()) {
    if (const Json* in = memberOf(root, "input_messages")) extras.PromptTokenIDs = extractResponseMessageTokens(*in);
  }
  if (extras.CompletionTokenIDs.empty()) {
    if (const Json* out = memberOf(root, "output_messages")) {
      extras.CompletionTokenIDs = extractResponseMessageTokens(*out);
    }
  }
  return extras;
}

}  // namespace vorlan::trajectory
