// Executes a Program against a JSON context with jinja2's runtime rules
// (chainable undefined values, Python truth and equality).
#include <fmt/format.h>

#include <deque>

#include "base/utf8.h"
#include "jinja/ast.h"
#include "jinja/jinja.h"
#include "jinja/parser.h"
#include "jinja/value.h"

namespace vorlan::jinja {

// Parser::Fail wraps its message with the first of these two and Executor::Run with the second,
// which tells a bad template from a failed render.
const base::Error kSyntaxError("template syntax error");
const base::Error kRenderError("template render error");

namespace {

using base::Error;
using base::OrderedJson;
using base::Result;

// A Value points at its JSON instead of holding it, so computed booleans need objects that outlive
// every render.
const OrderedJson kTrue = true;
const OrderedJson kFalse = false;

struct Loop {
  // For raises it before running the body, so it starts at 0 and the first item sees 1.
  int64_t index = 0;  // 1-based
};

// A name visible inside a running loop. The name is a view, either of the for node's target or of
// the literal "loop", so the program must stay alive while it executes.
struct Binding {
  std::string_view name;
  Value value;
};

std::string_view TypeName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "boolean";
    case OrderedJson::value_t::array: return "list";
    case OrderedJson::value_t::object: return "map";
    case OrderedJson::value_t::string: return "text";
    // Covers signed, unsigned and floating-point numbers alike.
    default: return "number";
  }
}

// Code points of s, as Python indexes and iterates a str.
std::vector<std::string_view> CodePoints(std::string_view s) {
  // The results are views into s, which must outlive them. "aé" gives two entries, of one and two
  // bytes.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      base::DecodeRuneUTF8(s, i, &size);
      // Moves on by at least one byte, or the loop would never end.
      if (size == 0) size = 1;
    }
    out.push_back(s.substr(i, size));
    i += size;
  }
  return out;
}

// Runs one render. Exec walks the nodes and Eval computes expressions into Values that point into
// vars_, the program or scratch_. False means Fail has stored the line and reason, and it is
// passed straight up to Run.
class Executor {
 public:
  Executor(const OrderedJson& vars, std::string* out) : vars_(vars), out_(out) {}

  Result<void> Run(const Body& body) {
    if (!Exec(body)) {
      // Text produced before the failure has already been appended to the output and stays there.
      return std::unexpected(Error::Wrapped(fmt::format("line {}: {}", line_, what_), kRenderError));
    }
    return {};
  }

 private:
  bool Fail(int line, std::string what) {
    line_ = line;
    what_ = std::move(what);
    return false;
  }

  Value Json(const OrderedJson* j) { return Value{Value::Kind::kJson, j, nullptr}; }
  Value Bool(bool b) { return Json(b ? &kTrue : &kFalse); }
  // Gives a computed value an address that lasts as long as the Executor. The store must be a
  // deque: push_back leaves its earlier elements in place, whereas a growing vector would move
  // them and break the pointers in existing Values.
  Value Scratch(OrderedJson j) {
    scratch_.push_back(std::move(j));
    return Json(&scratch_.back());
  }

  bool Exec(const Body& body) {
    for (const Node& n : body) {
      switch (n.kind) {
        case Node::Kind::kText:
          *out_ += n.text;
          break;
        case Node::Kind::kPrint:
          if (!Print(n)) return false;
          break;
        case Node::Kind::kIf:
          if (!If(n)) return false;
          break;
        case Node::Kind::kFor:
          if (!For(n)) return false;
          break;
      }
    }
    return true;
  }

  bool Print(const Node& n) {
    Value v;
    if (!Eval(*n.expr, n.line, &v)) return false;
    // An undefined value prints nothing, unlike null, which prints as None.
    if (v.kind == Value::Kind::kUndefined) return true;
    // The doubled braces are fmt escapes, so the message ends with the tag as written, such as {{
    // loop }}.
    if (v.kind == Value::Kind::kLoop) return Fail(n.line, fmt::format("cannot print the loop object: {{{{ {} }}}}", n.text));
    if (!AppendScalar(*v.json, out_)) {
      return Fail(n.line, fmt::format("cannot print a {} value: {{{{ {} }}}}", TypeName(*v.json), n.text));
    }
    return true;
  }

  // Runs the first branch whose test is true and leaves later tests unevaluated. A failing elif
  // test is reported with the line of the opening if, the only line the node keeps.
  bool If(const Node& n) {
    for (const Branch& b : n.branches) {
      Value v;
      if (!Eval(*b.test, n.line, &v)) return false;
      bool truth = false;
      if (!TruthOf(v, &truth)) return false;
      if (truth) return Exec(b.body);
    }
    return Exec(n.body);
  }

  bool For(const Node& n) {
    Value seq;
    if (!Eval(*n.expr, n.line, &seq)) return false;
    // An undefined sequence counts as empty, but null is refused further down as a value that
    // can't be looped over.
    if (seq.kind == Value::Kind::kUndefined) return true;
    if (seq.kind == Value::Kind::kLoop) return Fail(n.line, "cannot loop over the loop object");
    const OrderedJson& j = *seq.json;
    Loop loop;
    // The sequence is evaluated before anything is bound, so in "for x in x" the second x is the
    // outer one. The mark is where the scope is cut back to afterwards.
    size_t mark = scope_.size();
    scope_.push_back({n.target, {}});
    scope_.push_back({"loop", Value{Value::Kind::kLoop, nullptr, &loop}});
    auto step = [&](Value item) {
      loop.index++;
      // Indexed afresh for each item, because a nested loop pushes onto scope_ and may move its
      // storage, which would break a saved reference.
      scope_[mark].value = item;
      return Exec(n.body);
    };
    bool ok = true;
    if (j.is_array()) {
      for (const OrderedJson& item : j) {
        if (!(ok = step(Json(&item)))) break;
      }
    } else if (j.is_object()) {
      // A map yields its keys, as in Python, and not its values.
      for (const auto& [key, value] : j.items()) {
        if (!(ok = step(Scratch(key)))) break;
      }
    } else if (j.is_string()) {
      for (std::string_view cp : CodePoints(j.get_ref<const std::string&>())) {
        if (!(ok = step(Scratch(std::string(cp))))) break;
      }
    } else {
      ok = Fail(n.line, fmt::format("cannot loop over a {} value", TypeName(j)));
    }
    // Reached on failure too. It has to run before returning, since the "loop" binding points at
    // the local variable above.
    scope_.resize(mark);
    return ok;
  }

  bool TruthOf(const Value& v, bool* out) {
    switch (v.kind) {
      case Value::Kind::kUndefined: *out = false; break;
      case Value::Kind::kLoop: *out = true; break;  // a running loop has items
      case Value::Kind::kJson: *out = Truth(*v.json); break;
    }
    return true;
  }

  Value Lookup(std::string_view name) {
    // Searches from the newest binding back, so an inner loop hides an outer one and both hide the
    // render variables.
    for (size_t i = scope_.size(); i-- > 0;) {
      if (scope_[i].name == name) return scope_[i].value;
    }
    if (vars_.is_object()) {
      auto it = vars_.find(name);
      if (it != vars_.end()) return Json(&*it);
    }
    return {};
  }

  // obj[key] with jinja2's getitem: Python indexing for lists and texts
  // (negative indexes count from the end, booleans are integers), key
  // lookup for maps; anything else is undefined.
  Value Item(const Value& obj, const Value& key) {
    // An undefined container or key gives undefined and not an error, which lets a chain like
    // a[0][1] run on past a gap.
    if (obj.kind != Value::Kind::kJson || key.kind != Value::Kind::kJson) return {};
    const OrderedJson& o = *obj.json;
    const OrderedJson& k = *key.json;
    if (o.is_object()) {
      if (!k.is_string()) return {};
      auto it = o.find(k.get_ref<const std::string&>());
      return it == o.end() ? Value{} : Json(&*it);
    }
    if (!o.is_array() && !o.is_string()) return {};
    if (!(k.is_number_integer() || k.is_boolean())) return {};
    // Unsigned values above INT64_MAX are clamped, since a plain cast would turn them negative and
    // count from the end. The clamped index then fails the range check.
    int64_t i = k.is_boolean() ? (k.get<bool>() ? 1 : 0)
                : k.is_number_unsigned() ? (k.get<uint64_t>() > INT64_MAX ? INT64_MAX : static_cast<int64_t>(k.get<uint64_t>()))
                                         : k.get<int64_t>();
    if (o.is_array()) {
      int64_t size = static_cast<int64_t>(o.size());
      // With three items, -1 becomes 2, while -4 becomes -1 and is undefined.
      if (i < 0) i += size;
      if (i < 0 || i >= size) return {};
      return Json(&o[static_cast<size_t>(i)]);
    }
    auto cps = CodePoints(o.get_ref<const std::string&>());
    int64_t size = static_cast<int64_t>(cps.size());
    if (i < 0) i += size;
    if (i < 0 || i >= size) return {};
    return Scratch(std::string(cps[static_cast<size_t>(i)]));
  }

  // Returns false only for real errors. Missing names, keys and indexes succeed with an undefined
  // value, which Print, TruthOf and kDefined then deal with.
  bool Eval(const Expr& e, int line, Value* out) {
    switch (e.kind) {
      case Expr::Kind::kConst:
        *out = Json(&e.value);
        return true;
      case Expr::Kind::kName:
        *out = Lookup(e.name);
        return true;
      case Expr::Kind::kAttr: {
        Value obj;
        if (!Eval(*e.operands[0], line, &obj)) return false;
        if (obj.kind == Value::Kind::kLoop) {
          // index is the only loop attribute provided. It is copied into scratch_, so the result
          // is a snapshot that later iterations don't change.
          if (e.name != "index") return Fail(line, fmt::format("loop.{} is not supported", e.name));
          *out = Scratch(static_cast<const Loop*>(obj.loop)->index);
          return true;
        }
        if (obj.kind == Value::Kind::kJson && obj.json->is_object()) {
          auto it = obj.json->find(e.name);
          *out = it == obj.json->end() ? Value{} : Json(&*it);
        } else {
          *out = {};
        }
        return true;
      }
      case Expr::Kind::kItem: {
        Value obj;
        Value key;
        if (!Eval(*e.operands[0], line, &obj) || !Eval(*e.operands[1], line, &key)) return false;
        if (obj.kind == Value::Kind::kLoop || key.kind == Value::Kind::kLoop) {
          return Fail(line, "subscripts of the loop object are not supported");
        }
        *out = Item(obj, key);
        return true;
      }
      case Expr::Kind::kNot: {
        Value v;
        bool truth = false;
        if (!Eval(*e.operands[0], line, &v) || !TruthOf(v, &truth)) return false;
        *out = Bool(!truth);
        return true;
      }
      case Expr::Kind::kAnd:
      case Expr::Kind::kOr: {
        Value left;
        bool truth = false;
        if (!Eval(*e.operands[0], line, &left) || !TruthOf(left, &truth)) return false;
        // The left side decides when it is true for "or" or false for "and", and the right side is
        // then not evaluated. As in Python the result is the operand itself: "0 or 'x'" gives 'x'.
        if (truth == (e.kind == Expr::Kind::kOr)) {
          *out = left;
          return true;
        }
        return Eval(*e.operands[1], line, out);
      }
      case Expr::Kind::kEqual: {
        Value left;
        if (!Eval(*e.operands[0], line, &left)) return false;
        // Compares neighbours and stops at the first unequal pair, so later operands are not
        // evaluated.
        for (size_t i = 1; i < e.operands.size(); i++) {
          Value right;
          if (!Eval(*e.operands[i], line, &right)) return false;
          if (!Equal(left, right)) {
            *out = Bool(false);
            return true;
          }
          left = right;
        }
        *out = Bool(true);
        return true;
      }
      // A null value counts as defined. The "!=" against negated flips the answer for "is not
      // defined".
      case Expr::Kind::kDefined: {
        Value v;
        if (!Eval(*e.operands[0], line, &v)) return false;
        *out = Bool((v.kind != Value::Kind::kUndefined) != e.negated);
        return true;
      }
    }
    return Fail(line, "unknown expression");
  }

  static bool Equal(const Value& a, const Value& b) {
    // Different kinds never match, so an undefined value does not equal none, though two undefined
    // values equal each other.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Value::Kind::kUndefined: return true;
      case Value::Kind::kLoop: return a.loop == b.loop;
      case Value::Kind::kJson: return PyEqual(*a.json, *b.json);
    }
    return false;
  }

  const OrderedJson& vars_;
  std::string* out_;
  // Two entries for each running loop, the target and then "loop", innermost last.
  std::vector<Binding> scope_;
  // Only ever grows during a render; everything in it is freed with the Executor.
  std::deque<OrderedJson> scratch_;
  int line_ = 0;
  std::string what_;
};

}  // namespace

Result<Template> Template::Parse(std::string_view source) {
  auto program = ParseProgram(source);
  if (!program) return std::unexpected(program.error());
  return Template(std::move(*program));
}

Result<void> Template::RenderTo(const OrderedJson& vars, std::string* out) const {
  // A fresh Executor for each call, so no scope or scratch data carries over between renders.
  // Output is appended to what out already holds.
  return Executor(vars, out).Run(program_->body);
}

Result<std::string> Template::Render(const OrderedJson& vars) const {
  std::string out;
  auto done = RenderTo(vars, &out);
  // The partly filled string is dropped on failure, unlike in RenderTo, where the caller keeps it.
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace vorlan::jinja
