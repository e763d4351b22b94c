// Records, the Go-style JSON writer and the field readers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "agent/formatter/formatter.h"
#include "agent/formatter/renderers.h"
#include "base/gostr.h"

namespace vorlan::agent::formatter {
namespace {

// Building from the string_view keeps all 14 bytes, the leading zero byte included; a plain C
// string would end there. The first call makes the string, and C++ guarantees that threads racing
// to it see one finished object.
const std::string& recordKey() {
  static const auto* key = new std::string(kRecordFieldsKey);  // never destroyed, as the renderer table
  return *key;
}

// Copies recursively, passing each object's fields through AddRecordField so that nested objects
// get an order list too. A nested object with no fields gets no list and so stays a plain empty
// map.
Json fromOrdered(const base::OrderedJson& v) {
  if (v.is_object()) {
    Json rec = Json::object();
    for (const auto& [k, field] : v.items()) AddRecordField(rec, k, fromOrdered(field));
    return rec;
  }
  if (v.is_array()) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(fromOrdered(e));
    return arr;
  }
  // Each number kind is copied as itself, so an unsigned value above the int64_t range is not
  // squeezed through a signed one.
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean: return v.get<bool>();
    case nlohmann::detail::value_t::number_integer: return v.get<int64_t>();
    case nlohmann::detail::value_t::number_unsigned: return v.get<uint64_t>();
    case nlohmann::detail::value_t::number_float: return v.get<double>();
    case nlohmann::detail::value_t::string: return v.get<std::string>();
    case nlohmann::detail::value_t::binary: return Json::binary(v.get_binary());
    default: return nullptr;
  }
}

// A record's field order, or null when v is not a record.
const Json* recordFields(const Json& v) {
  // Looking at the first entry is enough because the object is sorted by key and the order key
  // starts with a zero byte. The value must be an array as well, or the object counts as a map.
  if (!v.is_object() || v.empty()) return nullptr;
  const auto& obj = v.get_ref<const Json::object_t&>();
  auto first = obj.begin();
  if (first->first != recordKey() || !first->second.is_array()) return nullptr;
  return &first->second;
}

// Appends one value to the caller's buffer by recursion. When Write returns false, err_ has the
// reason and the buffer holds a partial text that the caller must drop. Rewrites are looked up by
// the address of a value, so they must point into the very tree being written, not into a copy.
class Writer {
 public:
  Writer(std::string& out, const Rewrites* rewrites) : out_(out), rewrites_(rewrites) {}

  bool Write(const Json& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        return true;
      case nlohmann::detail::value_t::number_integer:
        Number(v.get<int64_t>());
        return true;
      case nlohmann::detail::value_t::number_unsigned:
        Number(v.get<uint64_t>());
        return true;
      case nlohmann::detail::value_t::number_float:
        return Float(v.get<double>());
      case nlohmann::detail::value_t::string:
        if (rewrites_) {
          // The match is on this node, not on its content: an equal string elsewhere in the tree
          // is written unchanged.
          if (auto it = rewrites_->replace.find(&v); it != rewrites_->replace.end()) {
            String(it->second);
            return true;
          }
        }
        String(v.get_ref<const std::string&>());
        return true;
      case nlohmann::detail::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const Json& e : v.get_ref<const Json::array_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          if (!Write(e)) return false;
        }
        out_.push_back(']');
        return true;
      }
      case nlohmann::detail::value_t::object:
        // Records must be caught first, since Map would write the order key as if it were a field.
        if (const Json* fields = recordFields(v)) return Record(v, *fields);
        return Map(v);
      case nlohmann::detail::value_t::binary: {
        // Go writes byte slices as base64; the base writer knows how.
        auto text = base::MarshalGo(v);
        if (!text) return Fail(text.error().Message());
        out_ += *text;
        return true;
      }
      default:
        out_.append("null");
        return true;
    }
  }

  std::string err_;

 private:
  bool Map(const Json& v) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      // The skip comes before the comma, so leaving out the first member does not leave a stray
      // comma after the brace.
      if (rewrites_ && rewrites_->omit.contains(&value)) continue;
      if (!first) out_.push_back(',');
      first = false;
      String(key);
      out_.push_back(':');
      if (!Write(value)) return false;
    }
    out_.push_back('}');
    return true;
  }

  // Follows the order list and looks each name up. The list is therefore not written itself, a
  // listed name with no value is passed over, and a key missing from the list does not appear.
  bool Record(const Json& v, const Json& fields) {
    out_.push_back('{');
    bool first = true;
    for (const Json& name : fields) {
      if (!name.is_string()) continue;
      auto it = v.find(name.get_ref<const std::string&>());
      if (it == v.end() || (rewrites_ && rewrites_->omit.contains(&*it))) continue;
      if (!first) out_.push_back(',');
      first = false;
      String(it.key());
      out_.push_back(':');
      if (!Write(*it)) return false;
    }
    out_.push_back('}');
    return true;
  }

  // AppendGoJSONString reserves exactly what one string needs, which turns
  // the output's growth quadratic; growing geometrically here first keeps
  // its reserve a no-op.
  void String(const std::string& s) {
    // The 2 is for the quotes; room for escapes is not counted. With a capacity of 1000 and a need
    // of 1001, the buffer grows to 2000 and the next short strings fit without another move.
    const size_t need = out_.size() + s.size() + 2;
    if (need > out_.capacity()) out_.reserve(std::max(need, 2 * out_.capacity()));
    base::AppendGoJSONString(out_, s);
  }

  template <typename N>
  void Number(N n) {
    // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // to_chars cannot run out of room and its error code need not be read.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), n);
    out_.append(buf, size_t(res.ptr - buf));
  }

  // encoding/json's float form: %f between 1e-6 and 1e21, else %e with a
  // one-digit negative exponent and no leading zero.
  bool Float(double f) {
    if (std::isnan(f) || std::isinf(f)) return Fail("json: unsupported value: " + base::FormatFloatG(f));
    const double abs = std::fabs(f);
    // Zero is smaller than 1e-6 but has to stay "0", so it is kept out of the exponent form.
    const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    base::AppendFloat(out_, f, exp ? 'e' : 'f');
    if (exp) {
      const size_t n = out_.size();
      // For 1e-7 the text ends in "e-07": the 7 moves over the 0 and the last character goes,
      // leaving "e-7". "e-10" has no leading zero and "e+21" no minus sign, so both stay.
      if (n >= 4 && out_[n - 4] == 'e' && out_[n - 3] == '-' && out_[n - 2] == '0') {
        out_[n - 2] = out_[n - 1];
        out_.pop_back();
      }
    }
    return true;
  }

  bool Fail(std::string why) {
    err_ = std::move(why);
    return false;
  }

  std::string& out_;
  const Rewrites* rewrites_;
};

// The pointer leads into m and is good only while m lives unchanged. Null stands both for a
// missing key and for an m that is no object.
const Json* field(const Json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

Json MakeRecord(const base::OrderedJson& fields) {
  if (!fields.is_object()) return fromOrdered(fields);
  Json rec = fromOrdered(fields);
  // With no fields, nothing has created the order list. The empty one added here is what makes
  // IsRecord true and keeps the value from passing as a map.
  if (rec.empty()) rec[recordKey()] = Json::array();
  return rec;
}

void AddRecordField(Json& record, const std::string& name, Json value) {
  if (!record.is_object()) record = Json::object();
  // Indexing creates the entry as null when it is missing, and the next line turns it into a list.
  // Keys that a plain map already holds are not added to it, so Record would not write them; that
  // is why the argument must be a record or empty.
  Json& order = record[recordKey()];
  if (!order.is_array()) order = Json::array();
  // This has to be checked before the assignment below inserts the name. Adding a name twice keeps
  // its first position and takes the newer value.
  if (!record.contains(name)) order.push_back(name);
  record[name] = std::move(value);
}

bool IsRecord(const Json& v) { return recordFields(v) != nullptr; }

bool IsMap(const Json& v) { return v.is_object() && !IsRecord(v); }

base::Result<std::string> MarshalResult(const Json& v) { return marshalRewritten(v, nullptr); }

base::Result<std::string> marshalRewritten(const Json& v, const Rewrites* rewrites) {
  // Growing a fresh buffer for every large result costs more (page faults
  // on each regrowth) than writing; each thread keeps one scratch buffer and
  // copies the text out once. Buffers past kKeep are given back.
  constexpr size_t kKeep = size_t(8) << 20;
  thread_local std::string scratch;
  // Clearing keeps the capacity, which is what makes the buffer worth keeping between calls.
  scratch.clear();
  // Empty rewrites are passed as null, which spares a lookup for each string and member.
  Writer w(scratch, rewrites && (!rewrites->replace.empty() || !rewrites->omit.empty()) ? rewrites : nullptr);
  const bool ok = w.Write(v);
  // The copy must be made before the buffer may be released below. A failed write yields an empty
  // string here, so its partial text goes no further.
  std::string out = ok ? std::string(scratch) : std::string();
  // Only the swap frees the memory, as clear would not; one huge result thus does not pin more
  // than 8 MiB to the thread.
  if (scratch.capacity() > kKeep) std::string().swap(scratch);
  if (!ok) return std::unexpected(base::Error(w.err_));
  return out;
}

std::string formatJSON(const Json& v) { return formatJSONRewritten(v, nullptr); }

std::string formatJSONRewritten(const Json& v, const Rewrites* rewrites) {
  auto text = marshalRewritten(v, rewrites);
  // The failure becomes text of the same kind as a result, so callers need no error path of their
  // own.
  if (!text) return "{\"error\": \"serialization failed: " + text.error().Message() + "\"}";
  // Moves the text out of the result object, which saves copying it a second time.
  return std::move(*text);
}

std::string formatValue(const Json& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "<nil>";
    case nlohmann::detail::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::detail::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::detail::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::detail::value_t::number_float: return base::FormatFloatG(v.get<double>());
    case nlohmann::detail::value_t::string: return v.get<std::string>();
    case nlohmann::detail::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(' ');
        out += formatValue(v[i]);
      }
      return out + "]";
    }
    case nlohmann::detail::value_t::object: {
      std::string out;
      bool first = true;
      if (const Json* fields = recordFields(v)) {
        // A record shows its values alone, in field order, as Go prints a struct: fields a=1 and
        // b="x" give {1 x}, where a map would give map[a:1 b:x].
        out = "{";
        for (const Json& name : *fields) {
          auto it = name.is_string() ? v.find(name.get_ref<const std::string&>()) : v.end();
          if (it == v.end()) continue;
          if (!first) out.push_back(' ');
          first = false;
          out += formatValue(*it);
        }
        return out + "}";
      }
      out = "map[";
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + formatValue(e);
      }
      return out + "]";
    }
    default: return "";
  }
}

std::string buildTag(std::string_view tag, std::string_view body, const Json& attrs) {
  std::string open = "<";
  open += tag;
  if (attrs.is_object()) {
    for (const auto& [k, v] : attrs.items()) {
      // The order key is skipped so that a record can serve as attributes without its list showing
      // up in the tag.
      if (v.is_null() || k == recordKey()) continue;
      open += ' ';
      open += k;
      open += "=\"";
      open += formatValue(v);
      open += '"';
    }
  }
  // This asks whether attrs has entries, not whether any were written. An empty body with {"a":
  // null} therefore gets the long form.
  if (body.empty() && (!attrs.is_object() || attrs.empty())) return open + "/>";
  std::string out = std::move(open);
  out += ">\n";
  out += body;
  out += "\n</";
  out += tag;
  out += '>';
  return out;
}

std::string getString(const Json& m, std::string_view key) {
  const Json* v = field(m, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t getInt(const Json& m, std::string_view key) {
  const Json* v = field(m, key);
  if (!v) return 0;
  // In nlohmann's json is_number_integer is true for unsigned values as well, so the unsigned kind
  // has to be asked for first.
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // NaN would fail both comparisons below and reach the cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    // The bound is 2^63, one more than int64_t can hold. Casting a double outside the range is
    // undefined, so such values, infinities included, are clamped first.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

bool getBool(const Json& m, std::string_view key) {
  const Json* v = field(m, key);
  // The kind is checked before get, which throws on a value that is not a boolean.
  return v && v->is_boolean() && v->get<bool>();
}

// The pointers lead into m's own elements, so m must outlive the list and not be changed
// meanwhile. Elements that are not maps, records among them, are left out, so positions in the
// result need not match those in the array.
std::vector<const Json*> getMapList(const Json& m, std::string_view key) {
  std::vector<const Json*> out;
  const Json* v = field(m, key);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v)
    if (IsMap(e)) out.push_back(&e);
  return out;
}

// Unlike getMapList this returns copies, which stay good after m is gone. Elements of other kinds
// are dropped, not converted: ["a",1,"b",null] gives "a" and "b".
std::vector<std::string> getStringList(const Json& m, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = field(m, key);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace vorlan::agent::formatter
