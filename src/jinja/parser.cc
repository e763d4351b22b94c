// Recursive-descent parser over the lexer's tokens, following the shape of
// jinja2's grammar (so precedence and what is accepted agree) but refusing
// every construct outside the supported subset.
#include "jinja/parser.h"

#include <fmt/format.h>

#include <initializer_list>

namespace vorlan::jinja {
namespace {

using base::Error;
using base::Result;

// jinja2 itself gives up far earlier (Python's recursion and nesting limits);
// the bound only keeps hostile input from exhausting our stack.
constexpr int kMaxDepth = 100;

// The failure being reported, with the line of the token the parser stood on. Parser::Fail turns
// it into the Error that Run returns.
struct ParseError {
  int line;
  std::string what;
};

// Words a token for error messages. Structural tokens and strings go by kind, while names,
// operators and numbers are quoted from their text, so a stray bracket reads as ')'. Expect
// depends on the kind-only wording, since it passes a token with nothing but its type set.
std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::kData: return "template data";
    case Tok::kVariableBegin: return "begin of print statement";
    case Tok::kVariableEnd: return "end of print statement";
    case Tok::kBlockBegin: return "begin of statement block";
    case Tok::kBlockEnd: return "end of statement block";
    case Tok::kEof: return "end of template";
    case Tok::kString: return "string";
    default: return fmt::format("'{}'", t.text);
  }
}

// Each parsing method starts at the current token and, on success, leaves pos_ on the first token
// it did not consume. Failure is false or a null pointer, with the error already recorded, and
// callers must return at once. Nothing resumes after a failure, so depth_ is not restored on those
// paths.
class Parser {
 public:
  explicit Parser(const Lexed& lexed) : lexed_(lexed), toks_(lexed.tokens) {}

  Result<std::shared_ptr<Program>> Run() {
    auto program = std::make_shared<Program>();
    // With no end tags given, a closing tag such as endif at the top level falls through to
    // ParseStatement and is reported as unknown.
    if (!SubParse({}, &program->body)) return Fail();
    return program;
  }

 private:
  std::unexpected<Error> Fail() const {
    return std::unexpected(
        Error::Wrapped(fmt::format("line {}: {}", error_.line, error_.what), kSyntaxError));
  }

  // Keeps the first error and ignores later ones. The constant false lets a bool method record and
  // fail in one return statement; methods that return a pointer call it and then return nullptr.
  bool Error_(int line, std::string what) {
    if (!failed_) error_ = {line, std::move(what)};
    failed_ = true;
    return false;
  }
  // Takes the line from the current token, so whether a caller advances before or after reporting
  // decides which line is named.
  bool ErrorHere(std::string what) { return Error_(Cur().line, std::move(what)); }
  bool Unsupported(std::string_view what) { return ErrorHere(fmt::format("{} are not supported", what)); }

  const Token& Cur() const { return toks_[pos_]; }
  // Clamped to the last token, so lookahead near the end never reads past the list. The list must
  // not be empty, or size() - 1 would wrap around.
  const Token& Peek(size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  // Stays on the last token instead of running off the list. SubParse stops on kEof, so the parser
  // counts on that being the final token.
  void Next() {
    if (pos_ + 1 < toks_.size()) pos_++;
  }
  bool IsName(std::string_view name, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::kName && t.text == name;
  }
  bool IsOp(std::string_view op) const { return Cur().type == Tok::kOperator && Cur().text == op; }
  bool Expect(Tok type) {
    if (Cur().type == type) {
      Next();
      return true;
    }
    // Only the type matters here: for a missing block end the message starts with "expected token
    // 'end of statement block'".
    Token want;
    want.type = type;
    return ErrorHere(fmt::format("expected token '{}', got {}", Describe(want), Describe(Cur())));
  }

  // Statements up to a block whose tag is one of ends (left unconsumed,
  // positioned at the tag name), or to the end when ends is empty.
  bool SubParse(std::initializer_list<std::string_view> ends, Body* body) {
    // Blocks, expressions and chained "not" share this one counter. The outermost body already
    // takes a level, so the body of an if inside another if runs at depth 3.
    if (++depth_ > kMaxDepth) return ErrorHere("blocks are nested too deeply");
    while (Cur().type != Tok::kEof) {
      const Token& t = Cur();
      if (t.type == Tok::kData) {
        Node n;
        n.kind = Node::Kind::kText;
        n.line = t.line;
        n.text = t.text;
        body->push_back(std::move(n));
        Next();
      } else if (t.type == Tok::kVariableBegin) {
        Next();
        if (!ParsePrint(body)) return false;
      } else if (t.type == Tok::kBlockBegin) {
        Next();
        // End tags are tested before ParseStatement, which would call them unknown. The name is
        // left in place because callers need to see which tag ended the body, for instance elif as
        // opposed to endif.
        for (std::string_view end : ends) {
          if (IsName(end)) {
            depth_--;
            return true;
          }
        }
        // ends goes along only so that an unknown tag's message can list what would have closed
        // this body.
        if (!ParseStatement(ends, body)) return false;
      } else {
        return ErrorHere(fmt::format("unexpected {}", Describe(t)));
      }
    }
    // Reaching kEof is a success only for the outermost body; inside a block it means the closing
    // tag is absent.
    if (ends.size() != 0) {
      std::string want;
      for (std::string_view end : ends) {
        want += want.empty() ? "" : " or ";
        want += fmt::format("'{}'", end);
      }
      return ErrorHere(fmt::format("unexpected end of template, expected {}", want));
    }
    depth_--;
    return true;
  }

  bool ParsePrint(Body* body) {
    Node n;
    n.kind = Node::Kind::kPrint;
    n.line = Cur().line;
    // Remembered so that the expression's source can be cut out afterwards. Executor::Print quotes
    // it when a value can't be printed.
    size_t first = pos_;
    n.expr = Expression(true);
    if (!n.expr) return false;
    // Tested before Expect, which would also fail on the comma but with a message that doesn't
    // mention tuples.
    if (IsOp(",")) return Unsupported("tuples");
    size_t begin = toks_[first].begin;
    // The slice runs from the first token of the expression to the last one consumed, so "{{  a.b
    // }}" gives the text "a.b" without the outer blanks.
    size_t end = toks_[pos_ > first ? pos_ - 1 : first].end;
    n.text = lexed_.source.substr(begin, end - begin);
    if (!Expect(Tok::kVariableEnd)) return false;
    body->push_back(std::move(n));
    return true;
  }

  // Python-compatible colon before a block's end ("{% if x: %}").
  bool EndOfBlock() {
    // Only tags that open or continue a block come through here. The closing endif and endfor use
    // Expect directly, so a colon after those is an error.
    if (IsOp(":")) Next();
    return Expect(Tok::kBlockEnd);
  }

  // Dispatches on the tag name without consuming it; ParseIf and ParseFor step over it themselves,
  // after taking the line from it.
  bool ParseStatement(std::initializer_list<std::string_view> ends, Body* body) {
    const Token& t = Cur();
    if (t.type != Tok::kName) return ErrorHere("tag name expected");
    if (t.text == "if") return ParseIf(body);
    if (t.text == "for") return ParseFor(body);
    if (t.text == "include") {
      Next();
      if (Cur().type == Tok::kString) return ErrorHere(fmt::format("unknown include: {}", Cur().text));
      return Unsupported("include statements without a literal name");
    }
    // Listed so that real jinja2 tags are reported as unsupported, while a misspelt tag is
    // reported as unknown.
    static constexpr std::string_view kJinjaStatements[] = {
        "set", "block", "extends", "print", "macro", "from", "import", "with",
        "autoescape", "call", "filter", "do", "continue", "break", "endset"};
    for (std::string_view s : kJinjaStatements) {
      if (t.text == s) return ErrorHere(fmt::format("the '{}' statement is not supported", s));
    }
    std::string expected;
    for (std::string_view end : ends) {
      expected += expected.empty() ? "" : " or ";
      expected += fmt::format("'{}'", end);
    }
    if (!expected.empty()) {
      return ErrorHere(fmt::format("encountered unknown tag '{}', expected {}", t.text, expected));
    }
    return ErrorHere(fmt::format("encountered unknown tag '{}'", t.text));
  }

  // Each if or elif becomes a Branch with its own test and body, in source order, and the else
  // body goes to n.body. Executor::If relies on that order, and on n.body being empty when there
  // is no else.
  bool ParseIf(Body* body) {
    Node n;
    n.kind = Node::Kind::kIf;
    n.line = Cur().line;
    Next();  // if
    while (true) {
      Branch b;
      b.test = Expression(false);
      if (!b.test) return false;
      if (IsOp(",")) return Unsupported("tuples");
      if (!EndOfBlock()) return false;
      if (!SubParse({"elif", "else", "endif"}, &b.body)) return false;
      n.branches.push_back(std::move(b));
      // SubParse stopped at one of its three tags. For elif the loop goes round to parse another
      // test and body.
      if (IsName("elif")) {
        Next();
        continue;
      }
      if (IsName("else")) {
        Next();
        if (!EndOfBlock()) return false;
        // Only endif may follow else, so a second else or a late elif is reported as an unknown
        // tag.
        if (!SubParse({"endif"}, &n.body)) return false;
      }
      break;
    }
    // On every path to this point the current token is endif, because SubParse returns true here
    // only at a tag it was given.
    Next();  // endif
    if (!Expect(Tok::kBlockEnd)) return false;
    body->push_back(std::move(n));
    return true;
  }

  bool ParseFor(Body* body) {
    Node n;
    n.kind = Node::Kind::kFor;
    n.line = Cur().line;
    Next();  // for
    const Token& target = Cur();
    if (target.type != Tok::kName) {
      return ErrorHere(fmt::format("expected a loop variable, got {}", Describe(target)));
    }
    // The constants arrive as ordinary name tokens, and Primary reads them as constants, so a loop
    // variable with such a name could never be read back.
    static constexpr std::string_view kConstants[] = {"true", "false", "none", "True", "False", "None"};
    for (std::string_view c : kConstants) {
      if (target.text == c) return ErrorHere(fmt::format("can't assign to '{}'", c));
    }
    // Executor::For binds "loop" next to the target in each loop, so the name is reserved.
    if (target.text == "loop") return ErrorHere("can't assign to special loop variable in for-loop target");
    n.target = target.text;
    Next();
    if (IsOp(",")) return Unsupported("tuple loop targets");
    if (!IsName("in")) return ErrorHere(fmt::format("expected token 'in', got {}", Describe(Cur())));
    Next();
    // A following "if" must stay unread as the start of a loop filter, hence no conditional
    // expression here. It is then refused by its own name below.
    n.expr = Expression(false);
    if (!n.expr) return false;
    if (IsOp(",")) return Unsupported("tuples");
    if (IsName("if")) return Unsupported("loop filters");
    if (IsName("recursive")) return Unsupported("recursive loops");
    if (!EndOfBlock()) return false;
    // else is accepted as an end tag only so that it can be reported as an unsupported for-else,
    // and not as an unknown tag.
    if (!SubParse({"endfor", "else"}, &n.body)) return false;
    if (IsName("else")) return Unsupported("for-else blocks");
    Next();  // endfor
    if (!Expect(Tok::kBlockEnd)) return false;
    body->push_back(std::move(n));
    return true;
  }

  using ExprPtr = std::unique_ptr<Expr>;

  static ExprPtr Make(Expr::Kind kind) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    return e;
  }
  // Operand order matters to Executor::Eval: for kItem the container comes first and the key
  // second, and for kAnd and kOr the left side is evaluated first.
  static ExprPtr Binary(Expr::Kind kind, ExprPtr a, ExprPtr b) {
    auto e = Make(kind);
    e->operands.push_back(std::move(a));
    e->operands.push_back(std::move(b));
    return e;
  }

  // with_condexpr: whether jinja2 would read "a if b else c" here.
  ExprPtr Expression(bool with_condexpr) {
    if (++depth_ > kMaxDepth) {
      ErrorHere("expression is nested too deeply");
      return nullptr;
    }
    ExprPtr e = Or();
    // Where the flag is false a trailing "if" is left for the caller, which either gives it
    // another meaning, as ParseFor does, or fails on it at the block end.
    if (e && with_condexpr && IsName("if")) {
      Unsupported("conditional expressions");
      return nullptr;
    }
    depth_--;
    return e;
  }

  ExprPtr Or() {
    ExprPtr left = And();
    // Groups to the left: "a or b or c" becomes (a or b) or c. A null left means the error is
    // already recorded, so the loop must not go on.
    while (left && IsName("or")) {
      Next();
      ExprPtr right = And();
      if (!right) return nullptr;
      left = Binary(Expr::Kind::kOr, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr And() {
    ExprPtr left = Not();
    while (left && IsName("and")) {
      Next();
      ExprPtr right = Not();
      if (!right) return nullptr;
      left = Binary(Expr::Kind::kAnd, std::move(left), std::move(right));
    }
    return left;
  }

  // Binds more loosely than comparison, so "not a == b" is not (a == b).
  ExprPtr Not() {
    if (!IsName("not")) return Compare();
    // Not calls itself without passing through Expression, so a run of "not not not ..." has to
    // count its own depth.
    if (++depth_ > kMaxDepth) {
      ErrorHere("expression is nested too deeply");
      return nullptr;
    }
    Next();
    ExprPtr inner = Not();
    if (!inner) return nullptr;
    depth_--;
    auto e = Make(Expr::Kind::kNot);
    e->operands.push_back(std::move(inner));
    return e;
  }

  // A chain becomes one kEqual node holding all its operands, which Eval compares pair by pair. "2
  // == 2 == 2" is therefore true, while "(2 == 2) == 2" puts a separate node in first place and
  // compares True with 2, which is false.
  ExprPtr Compare() {
    ExprPtr first = Operand();
    if (!first) return nullptr;
    ExprPtr chain;
    while (IsOp("==")) {
      Next();
      ExprPtr next = Operand();
      if (!next) return nullptr;
      // The node is made only once "==" is seen, so a lone operand comes back unwrapped. From here
      // on first has been moved from and chain is the result.
      if (!chain) {
        chain = Make(Expr::Kind::kEqual);
        chain->operands.push_back(std::move(first));
      }
      chain->operands.push_back(std::move(next));
    }
    // Runs after the loop, so it also catches a mixed chain such as "a == b < c". IsOp matches the
    // whole token, so "<" doesn't match "<=".
    for (std::string_view op : {"!=", "<", ">", "<=", ">="}) {
      if (IsOp(op)) {
        ErrorHere(fmt::format("the comparison operator '{}' is not supported", op));
        return nullptr;
      }
    }
    // "not in" needs a token of lookahead, because "not" alone does not show a membership test.
    if (IsName("in") || (IsName("not") && IsName("in", 1))) {
      Unsupported("membership tests");
      return nullptr;
    }
    return chain ? std::move(chain) : std::move(first);
  }

  // A unary-level expression that must not be followed by arithmetic, which
  // jinja2 would read as part of the operand.
  ExprPtr Operand() {
    ExprPtr e = Unary();
    if (!e) return nullptr;
    for (std::string_view op : {"+", "-", "~", "*", "/", "//", "%", "**"}) {
      if (IsOp(op)) {
        ErrorHere(fmt::format("the operator '{}' is not supported", op));
        return nullptr;
      }
    }
    return e;
  }

  // Postfix access binds first and "is" after it, so "a.b is defined" tests a.b, and "a == b is
  // defined" compares a with the result of the test.
  ExprPtr Unary() {
    if (IsOp("-") || IsOp("+")) {
      Unsupported("unary operators");
      return nullptr;
    }
    ExprPtr e = Primary();
    if (!e) return nullptr;
    e = Postfix(std::move(e));
    if (!e) return nullptr;
    while (true) {
      if (IsOp("|")) {
        Unsupported("filters");
        return nullptr;
      }
      // Postfix stops at an opening parenthesis, so this refuses both f(x) and a.b(x).
      if (IsOp("(")) {
        Unsupported("calls");
        return nullptr;
      }
      if (!IsName("is")) break;
      e = Test(std::move(e));
      if (!e) return nullptr;
    }
    return e;
  }

  ExprPtr Test(ExprPtr subject) {
    Next();  // is
    bool negated = false;
    if (IsName("not")) {
      negated = true;
      Next();
    }
    if (Cur().type != Tok::kName) {
      ErrorHere(fmt::format("expected a test name, got {}", Describe(Cur())));
      return nullptr;
    }
    // "defined" is the only known test. A dot after it would make a longer, dotted test name, so
    // that is refused too.
    if (Cur().text != "defined" || (Peek().type == Tok::kOperator && Peek().text == ".")) {
      ErrorHere(fmt::format("no test named '{}'", Cur().text));
      return nullptr;
    }
    Next();
    const Token& t = Cur();
    // jinja2 lets a test take an argument without parentheses, so a token that could start one is
    // refused here. The words else, or and and are let through, which makes "x is defined and y"
    // work; any other name, "if" included, counts as an argument.
    bool argument = t.type == Tok::kName || t.type == Tok::kString || t.type == Tok::kInteger ||
                    t.type == Tok::kFloat || IsOp("(") || IsOp("[") || IsOp("{");
    if (argument && !(IsName("else") || IsName("or") || IsName("and"))) {
      Unsupported("test arguments");
      return nullptr;
    }
    auto e = Make(Expr::Kind::kDefined);
    e->negated = negated;
    e->operands.push_back(std::move(subject));
    return e;
  }

  ExprPtr Primary() {
    const Token& t = Cur();
    switch (t.type) {
      case Tok::kName: {
        // Starts as a constant and is turned into a variable lookup unless the name is one of the
        // six constant spellings.
        auto e = Make(Expr::Kind::kConst);
        if (t.text == "true" || t.text == "True") {
          e->value = true;
        } else if (t.text == "false" || t.text == "False") {
          e->value = false;
        } else if (t.text == "none" || t.text == "None") {
          e->value = nullptr;
        } else {
          e->kind = Expr::Kind::kName;
          e->name = t.text;
        }
        Next();
        return e;
      }
      case Tok::kString: {
        // Adjacent literals are joined as in Python, so 'a' 'b' is the single constant 'ab'.
        std::string text;
        while (Cur().type == Tok::kString) {
          text += Cur().text;
          Next();
        }
        auto e = Make(Expr::Kind::kConst);
        e->value = std::move(text);
        return e;
      }
      case Tok::kInteger: {
        auto e = Make(Expr::Kind::kConst);
        e->value = t.integer;
        Next();
        return e;
      }
      case Tok::kFloat: {
        auto e = Make(Expr::Kind::kConst);
        e->value = t.number;
        Next();
        return e;
      }
      case Tok::kOperator:
        if (t.text == "(") {
          Next();
          // Caught before Expression, which would only complain that an expression was expected.
          if (IsOp(")")) {
            Unsupported("tuples");
            return nullptr;
          }
          ExprPtr e = Expression(true);
          if (!e) return nullptr;
          if (IsOp(",")) {
            Unsupported("tuples");
            return nullptr;
          }
          if (!IsOp(")")) {
            ErrorHere(fmt::format("expected token ')', got {}", Describe(Cur())));
            return nullptr;
          }
          Next();
          // Parentheses leave no node of their own; the grouping survives in the shape of the
          // tree.
          return e;
        }
        if (t.text == "[") {
          Unsupported("list literals");
          return nullptr;
        }
        if (t.text == "{") {
          Unsupported("dict literals");
          return nullptr;
        }
        break;
      default:
        break;
    }
    ErrorHere(fmt::format("expected an expression, got {}", Describe(t)));
    return nullptr;
  }

  // Each step wraps the expression so far, so "a.b[0]" becomes an item node around an attribute
  // node around the name a, and evaluation works from the inside out.
  ExprPtr Postfix(ExprPtr e) {
    while (true) {
      if (IsOp(".")) {
        Next();
        const Token& t = Cur();
        if (t.type == Tok::kName) {
          auto a = Make(Expr::Kind::kAttr);
          a->name = t.text;
          a->operands.push_back(std::move(e));
          e = std::move(a);
        } else if (t.type == Tok::kInteger) {
          // A number after the dot is a subscript: "a.0" builds the same kind of node as "a[0]".
          auto key = Make(Expr::Kind::kConst);
          key->value = t.integer;
          e = Binary(Expr::Kind::kItem, std::move(e), std::move(key));
        } else {
          ErrorHere("expected name or number");
          return nullptr;
        }
        Next();
      } else if (IsOp("[")) {
        Next();
        // A slice can begin with the colon or have a start value before it, so the colon is looked
        // for both here and after the key.
        if (IsOp(":")) {
          Unsupported("slices");
          return nullptr;
        }
        ExprPtr key = Expression(true);
        if (!key) return nullptr;
        if (IsOp(":")) {
          Unsupported("slices");
          return nullptr;
        }
        if (IsOp(",")) {
          Unsupported("tuple subscripts");
          return nullptr;
        }
        if (!IsOp("]")) {
          ErrorHere(fmt::format("expected token ']', got {}", Describe(Cur())));
          return nullptr;
        }
        Next();
        e = Binary(Expr::Kind::kItem, std::move(e), std::move(key));
      } else {
        return e;
      }
    }
  }

  // Both references point into the caller's Lexed, which must outlive the parser.
  const Lexed& lexed_;
  const std::vector<Token>& toks_;
  size_t pos_ = 0;
  // Levels now open, shared by SubParse, Expression and Not, each of which gives its level back on
  // success.
  int depth_ = 0;
  bool failed_ = false;
  // Holds a real error only once failed_ is set.
  ParseError error_{0, {}};
};

}  // namespace

Result<std::shared_ptr<Program>> ParseProgram(std::string_view source) {
  // Kept in a local because Parser refers to it throughout Run. Lexer errors are passed on
  // unchanged.
  auto lexed = Lex(source);
  if (!lexed) return std::unexpected(lexed.error());
  return Parser(*lexed).Run();
}

}  // namespace vorlan::jinja
