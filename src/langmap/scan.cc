/*
 * Describes languages as data and hands out one scanner for each supported lexer name. The config
 * functions fill a LangConfig with comment marks, quote rules, flags, typed word lists and
 * operator bytes; C++, Objective-C and TypeScript start from another language's config and add to
 * it. On first use Entries turns each config into a TableScanner and adds the separate scanners
 * for Bash, CSS, HTML, JSON, YAML and Markdown. ScannerFor and ScannedLexerNames both read that
 * one list, so a language added there shows up in both.
 */
#include "langmap/scan.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "langmap/scan_engine.h"

namespace vorlan::langmap {
namespace {

using internal::LangConfig;
using internal::QuoteRule;
using internal::TableScanner;
using T = TokenType;

// Indexed by the numeric value of TokenType, so the order must follow the enum exactly. Too many
// names fail to compile, but a swapped pair compiles and mislabels tokens, and a name left out
// shifts those after it and leaves an empty one at the end.
constexpr std::array<std::string_view, static_cast<size_t>(TokenType::kCount)> kTypeNames = {
    "Text",
    "Text.Whitespace",
    "Error",
    "Keyword",
    "Keyword.Constant",
    "Keyword.Declaration",
    "Keyword.Namespace",
    "Keyword.Type",
    "Keyword.Reserved",
    "Keyword.Pseudo",
    "Name",
    "Name.Attribute",
    "Name.Builtin",
    "Name.Builtin.Pseudo",
    "Name.Class",
    "Name.Constant",
    "Name.Decorator",
    "Name.Entity",
    "Name.Function",
    "Name.Label",
    "Name.Namespace",
    "Name.Other",
    "Name.Property",
    "Name.Tag",
    "Name.Variable",
    "Literal",
    "Literal.String",
    "Literal.String.Affix",
    "Literal.String.Backtick",
    "Literal.String.Char",
    "Literal.String.Delimiter",
    "Literal.String.Doc",
    "Literal.String.Double",
    "Literal.String.Escape",
    "Literal.String.Heredoc",
    "Literal.String.Interpol",
    "Literal.String.Other",
    "Literal.String.Regex",
    "Literal.String.Single",
    "Literal.String.Symbol",
    "Literal.Number",
    "Literal.Number.Bin",
    "Literal.Number.Float",
    "Literal.Number.Hex",
    "Literal.Number.Integer",
    "Literal.Number.Oct",
    "Operator",
    "Operator.Word",
    "Punctuation",
    "Comment",
    "Comment.Hashbang",
    "Comment.Multiline",
    "Comment.Preproc",
    "Comment.PreprocFile",
    "Comment.Single",
    "Comment.Special",
    "Generic.Heading",
    "Generic.Subheading",
    "Generic.Emph",
    "Generic.Strong",
};

// The values in these rules are positional, so a member inserted in the middle of QuoteRule would
// change what they mean. kDouble, kSingle and kChar give only the byte and the token type and
// leave the rest to the defaults.
const QuoteRule kDouble{'"', T::kStringDouble};
const QuoteRule kSingle{'\'', T::kStringSingle};
// Same byte as kSingle but another token type, for languages where single quotes hold a character
// and not a string.
const QuoteRule kChar{'\'', T::kStringChar};
const QuoteRule kBacktickRaw{'`', T::kStringBacktick, false, true};
const QuoteRule kTemplate{'`', T::kStringBacktick, true, true, false, '$'};

// Used by C++ and Objective-C too, since both start from CConfig.
constexpr std::string_view kCOps = "~!%^&*+=|?:<>/-";
// Words are separated by spaces and adjacent literals are joined as they stand, so every piece but
// the last must end with a space. Without the one after "off_t", the list would hold
// "off_twchar_t" and lose both words.
constexpr std::string_view kCTypes =
    "bool int long float short double char unsigned signed void _Bool _Complex _Atomic size_t "
    "ssize_t off_t "
    "wchar_t ptrdiff_t sig_atomic_t fpos_t clock_t time_t va_list jmp_buf FILE DIR div_t ldiv_t "
    "mbstate_t "
    "wctrans_t wint_t wctype_t int8_t int16_t int32_t int64_t uint8_t uint16_t uint32_t uint64_t "
    "intptr_t "
    "uintptr_t intmax_t uintmax_t int_least8_t int_least16_t int_least32_t int_least64_t "
    "uint_least8_t "
    "uint_least16_t uint_least32_t uint_least64_t int_fast8_t int_fast16_t int_fast32_t "
    "int_fast64_t "
    "uint_fast8_t uint_fast16_t uint_fast32_t uint_fast64_t";
constexpr std::string_view kCKeywords =
    "asm auto break case const continue default do else enum extern for goto if register "
    "restricted return "
    "sizeof struct static switch typedef volatile while union thread_local alignas alignof "
    "static_assert _Pragma "
    "_Alignas _Alignof _Noreturn _Generic _Thread_local _Static_assert _Imaginary noreturn "
    "imaginary complex "
    "inline _inline __inline naked restrict thread";
// Added on top of kCKeywords, not in place of it. "restrict" stands in both lists, with the same
// token type in each.
constexpr std::string_view kCppKeywords =
    "catch const_cast delete dynamic_cast explicit export friend mutable new operator private "
    "protected public "
    "reinterpret_cast class restrict static_cast template this throw throws try typeid using "
    "virtual constexpr "
    "nullptr concept decltype noexcept override final constinit consteval co_await co_return "
    "co_yield requires "
    "import module typename namespace char16_t char32_t char8_t";

// Also the base of CppConfig and ObjCConfig, so a change to the marks, quotes, flags or words here
// reaches all three languages.
LangConfig CConfig() {
  LangConfig c;
  c.name = "C";
  c.line_comments = {"//"};
  c.block_open = "/*";
  c.block_close = "*/";
  c.quotes = {{'"', T::kString}, kChar};
  c.flags = internal::kPreproc | internal::kCppRaw;
  c.words = {
      {T::kKeyword, kCKeywords}, {T::kKeywordType, kCTypes}, {T::kNameBuiltin, "true false NULL"}};
  c.operator_bytes = kCOps;
  return c;
}

LangConfig CppConfig() {
  // A fresh copy by value, so the words appended below do not leak into C.
  LangConfig c = CConfig();
  c.name = "C++";
  c.words.push_back({T::kKeyword, kCppKeywords});
  return c;
}

LangConfig ObjCConfig() {
  LangConfig c = CConfig();
  c.name = "Objective-C";
  // The flags are added with |= because a plain assignment would drop the preprocessor and raw
  // string flags that came from CConfig.
  c.flags |= internal::kAtIdents | internal::kObjC;
  // These words are listed with their "@", so "@class" is a keyword here while a plain "class" is
  // in none of the lists.
  c.words.push_back({T::kKeyword,
                     "@interface @implementation @end @protocol @property @synthesize @dynamic "
                     "@class @public @private @protected "
                     "@selector @encode @try @catch @finally @throw @autoreleasepool @import "
                     "@optional @required @synchronized "
                     "nonatomic atomic readonly readwrite strong weak copy assign retain"});
  c.words.push_back({T::kKeywordType, "id instancetype Class SEL IMP BOOL"});
  c.words.push_back({T::kNameBuiltin, "self super nil Nil YES NO"});
  return c;
}

// Built from scratch and not from CConfig, so changes to C do not carry over. Unlike C, it lists
// "void" as a plain keyword and not as a type.
LangConfig CSharpConfig() {
  LangConfig c;
  c.name = "C#";
  c.line_comments = {"//"};
  c.block_open = "/*";
  c.block_close = "*/";
  c.quotes = {{'"', T::kString}, kChar};
  c.flags = internal::kPreproc | internal::kCSharpStrings;
  c.words = {
      {T::kKeyword,
       "abstract as async await base break by case catch checked const continue default delegate "
       "do else enum "
       "event explicit extern false finally fixed for foreach goto if implicit in interface "
       "internal is let lock "
       "new null on operator out override params private protected public readonly ref return "
       "sealed sizeof "
       "stackalloc static switch this throw true try typeof unchecked unsafe virtual void while "
       "get set new "
       "partial yield add remove value alias ascending descending from group into orderby select "
       "thenby where "
       "join equals record init"},
      {T::kKeywordType,
       "bool byte char decimal double dynamic float int long object sbyte short string uint ulong "
       "ushort var"},
      {T::kKeyword, "class struct namespace using"},
  };
  c.operator_bytes = "~!%^&*+=|?:<>/-";
  return c;
}

LangConfig JavaConfig() {
  LangConfig c;
  c.name = "Java";
  c.line_comments = {"//"};
  c.block_open = "/*";
  c.block_close = "*/";
  // Java writes both ordinary strings and text blocks with the double quote, hence two rules for
  // the same byte, the text block's first.
  c.quotes = {{'"', T::kString, true, true, true}, {'"', T::kString}, kChar};
  c.flags = internal::kDecorators | internal::kDottedImports;
  // The literals "true", "false" and "null" are constants here, while C# and Kotlin list them
  // among the plain keywords. A word moved between lists changes its token type, not whether it is
  // known.
  c.words = {
      {T::kKeyword,
       "assert break case catch continue default do else finally for if goto instanceof new return "
       "switch this "
       "throw try while"},
      {T::kKeywordDeclaration,
       "abstract const enum extends final implements native private protected public sealed static "
       "strictfp super "
       "synchronized throws transient volatile yield"},
      {T::kKeywordType, "boolean byte char double float int long short void var"},
      {T::kKeywordConstant, "true false null"},
      {T::kKeywordNamespace, "package import"},
      {T::kKeywordDeclaration, "class interface record"},
  };
  c.operator_bytes = "~^*!%&[]<>|+=/?-";
  return c;
}

LangConfig KotlinConfig() {
  LangConfig c;
  c.name = "Kotlin";
  c.line_comments = {"//"};
  c.block_open = "/*";
  c.block_close = "*/";
  // Both string rules carry '$' because Kotlin expands templates such as "$name" in triple-quoted
  // strings as well as in ordinary ones.
  c.quotes = {{'"', T::kString, true, true, true, '$', true},
              {'"', T::kString, true, false, false, '$', true},
              kChar};
  // Kotlin's block comments nest.
  c.flags = internal::kDecorators | internal::kDottedImports | internal::kNestedBlocks |
            internal::kNullableTypes;
  c.words = {
      {T::kKeyword,
       "actual abstract annotation as break by catch class companion const constructor continue "
       "crossinline data "
       "delegate do dynamic else enum expect external false field file final finally for fun get "
       "if import in infix "
       "init inline inner interface internal is it lateinit noinline null object open operator out "
       "override "
       "package param private property protected public receiver reified return sealed set "
       "setparam super suspend "
       "tailrec this throw true try typealias typeof val value var vararg when where while"},
      {T::kKeywordType, "Boolean Byte Char Double Float Int Long Short String Any Unit"},
  };
  c.operator_bytes = "~!%^&*+=|?:<>/-";
  return c;
}

// Sets no flags, so c.flags keeps the default of LangConfig.
LangConfig GoConfig() {
  LangConfig c;
  c.name = "Go";
  c.line_comments = {"//"};
  c.block_open = "/*";
  c.block_close = "*/";
  c.quotes = {{'"', T::kString}, kBacktickRaw, kChar};
  // "true", "false", "iota" and "nil" are predeclared names in Go and not keywords of its grammar,
  // as are the types; the lists give them keyword types all the same.
  c.words = {
      {T::kKeywordNamespace, "import package"},
      {T::kKeywordDeclaration, "var func struct map chan type interface const"},
      {T::kKeyword,
       "break default select case defer go else goto switch fallthrough if range continue for "
       "return"},
      {T::kKeywordConstant, "true false iota nil"},
      {T::kKeywordType,
       "uint uint8 uint16 uint32 uint64 int int8 int16 int32 int64 float float32 float64 complex64 "
       "complex128 byte "
       "rune string bool error uintptr any comparable"},
  };
  // Includes "." and ":", so both count as operator bytes here; the C list has ":" but not ".".
  c.operator_bytes = "+-*/%&|^<>=!:.";
  return c;
}

LangConfig RustConfig() {
  LangConfig c;
  c.name = "Rust";
  c.line_comments = {"//"};
  c.block_open = "/*";
  c.block_close = "*/";
  // There is no rule for the single quote, because in Rust it opens a character such as 'x' but
  // also a lifetime such as 'a, which has no closing quote. A plain quote rule would run on into
  // the code after a lifetime; kRustChar is set below instead.
  c.quotes = {{'"', T::kString, true, true}};
  c.flags = internal::kRustRaw | internal::kRustChar | internal::kNestedBlocks |
            internal::kSuffixKeywords | internal::kRustPaths;
  // Only "let" is typed as a declaration; "fn", "struct", "enum" and "type" are plain keywords.
  c.words = {
      {T::kKeyword,
       "as async await box const crate dyn else extern for if impl in loop match move mut pub ref "
       "return static "
       "super trait unsafe use where while abstract become do final macro override priv typeof try "
       "unsized virtual "
       "yield fn mod struct enum type union break continue"},
      {T::kKeywordDeclaration, "let"},
      {T::kKeywordType,
       "u8 u16 u32 u64 u128 i8 i16 i32 i64 i128 usize isize f32 f64 char str bool"},
      {T::kKeywordConstant, "true false"},
      {T::kNameBuiltinPseudo, "self Self"},
  };
  c.operator_bytes = "=+-*/%^&|<>!";
  return c;
}

LangConfig PythonConfig() {
  // The block comment marks are left unset, since Python has only line comments; a docstring is a
  // string and falls under the quote rules.
  LangConfig c;
  c.name = "Python";
  c.line_comments = {"#"};
  // Each quote byte has two rules, one for triple-quoted strings and one for ordinary ones, with
  // the triple-quoted pair first.
  c.quotes = {{'"', T::kStringDouble, true, true, true},
              {'\'', T::kStringSingle, true, true, true},
              kDouble,
              kSingle};
  c.flags = internal::kDecorators | internal::kPythonPrefixes;
  // "in" appears only among the word operators, so these lists give it that type in "for x in y"
  // as well as in a membership test.
  c.words = {
      {T::kKeyword,
       "assert async await break continue del elif else except finally for global if lambda pass "
       "raise nonlocal "
       "return try while yield as with def class import from"},
      {T::kKeywordConstant, "True False None"},
      {T::kOperatorWord, "and in is not or"},
  };
  // "@" is listed because Python uses it for matrix multiplication, besides its use at the start
  // of a decorator.
  c.operator_bytes = "!=<>:~+-/*%&^|.@";
  return c;
}

LangConfig JavaScriptConfig() {
  LangConfig c;
  c.name = "JavaScript";
  c.line_comments = {"//"};
  c.block_open = "/*";
  c.block_close = "*/";
  c.quotes = {kDouble, kSingle, kTemplate};
  // A "/" in JavaScript may divide, open a comment or open a regular expression, which the
  // operator bytes and comment marks alone cannot tell apart; hence kJsRegex.
  c.flags = internal::kDollarIdents | internal::kJsRegex | internal::kHashbang;
  c.words = {
      {T::kKeyword,
       "for in while do break return continue switch case default if else throw try catch finally "
       "new delete "
       "typeof instanceof void yield await async this of static export import from as get set "
       "super"},
      {T::kKeywordDeclaration, "var let const with function class extends"},
      {T::kKeywordReserved,
       "abstract boolean byte char debugger double enum final float goto implements int interface "
       "long native "
       "package private protected public short synchronized throws transient volatile"},
      {T::kKeywordConstant, "true false null NaN Infinity undefined"},
  };
  c.operator_bytes = "+-~?:<>=!*%&|^/";
  return c;
}

LangConfig TypeScriptConfig() {
  LangConfig c = JavaScriptConfig();
  c.name = "TypeScript";
  c.flags |= internal::kDecorators | internal::kTypeAnnotations;
  // Several of these words already stand in the copied lists under another type: "interface" is
  // kKeywordReserved in JavaScript, and "void", added below as a type, is kKeyword. The type such
  // a word ends up with depends on how TableScanner treats repeats, so keep the new lists after
  // the copied ones.
  c.words.push_back({T::kKeyword,
                     "type interface enum declare namespace module readonly keyof implements "
                     "private protected public abstract is"});
  c.words.push_back(
      {T::kKeywordType, "any boolean number string void never unknown symbol bigint object"});
  return c;
}

LangConfig PhpConfig() {
  LangConfig c;
  c.name = "PHP";
  // PHP accepts both marks for a line comment, which is why line_comments is a list.
  c.line_comments = {"//", "#"};
  c.block_open = "/*";
  c.block_close = "*/";
  c.quotes = {
      {'"', T::kStringDouble, true, true}, {'\'', T::kStringSingle, true, true}, kBacktickRaw};
  c.flags = internal::kPhpTags | internal::kHeredocs;
  // Spelling decides the type: "TRUE", "FALSE" and "NULL" are listed as keywords, their lower-case
  // forms as constants.
  c.words = {
      {T::kKeyword,
       "and E_PARSE old_function E_ERROR or as E_WARNING parent eval PHP_OS break exit case "
       "extends PHP_VERSION "
       "cfunction FALSE print for require continue foreach require_once declare return default "
       "static do switch "
       "die stdClass echo else TRUE elseif var empty if xor enddeclare include virtual endfor "
       "include_once while "
       "endforeach global endif list endswitch new endwhile not array E_ALL NULL final "
       "php_user_filter interface "
       "implements public private protected abstract clone try catch throw this use namespace "
       "trait yield finally "
       "match function class fn"},
      {T::kKeywordConstant, "true false null"},
  };
  c.operator_bytes = "!=<>+-*/%&|^~.?:@";
  return c;
}

LangConfig RubyConfig() {
  LangConfig c;
  c.name = "Ruby";
  c.line_comments = {"#"};
  // Inside a double-quoted string '#' starts an interpolation, as in "a #{b}", although outside
  // strings it opens a comment. The single-quoted rule has no such byte, because Ruby does not
  // interpolate there.
  c.quotes = {{'"', T::kStringDouble, true, true, false, '#'},
              {'\'', T::kStringSingle, true, true},
              kBacktickRaw};
  c.flags = internal::kRubySymbols | internal::kHeredocs;
  // "defined?" is listed with its question mark, so the bare word "defined" is not a keyword.
  c.words = {
      {T::kKeyword,
       "BEGIN END alias begin break case defined? do else elsif end ensure for if in next redo "
       "rescue raise retry "
       "return super then undef unless until when while yield def class module"},
      {T::kKeywordPseudo, "self"},
      {T::kKeywordConstant, "true false nil"},
      {T::kOperatorWord, "and or not"},
  };
  c.operator_bytes = "!=<>+-*/%&|^~?:.";
  return c;
}

LangConfig LuaConfig() {
  LangConfig c;
  c.name = "Lua";
  c.line_comments = {"--"};
  c.quotes = {kDouble, kSingle};
  // Lua's long brackets vary in their number of "=" signs, as in "--[==[ text ]==]", which one
  // fixed pair of block marks cannot express. So block_open and block_close stay unset and
  // kLuaLong is given instead.
  c.flags = internal::kLuaLong | internal::kHashbang;
  c.words = {
      {T::kKeyword,
       "break do else elseif end for if in repeat return then until while goto function local"},
      {T::kKeywordConstant, "true false nil"},
      {T::kOperatorWord, "and or not"},
  };
  c.operator_bytes = "+-*/%^#=<>~&|";
  return c;
}

// Owns nothing: the text behind name and the scanner must both outlive the table.
struct Entry {
  std::string_view name;
  const Scanner* scanner;
};

// The first call builds the table and concurrent first callers wait for it. Nothing changes it
// afterwards, so the pointers and names read from it stay good.
const std::vector<Entry>& Entries() {
  // Never destroyed: the scanners live for the process, and the table stays
  // reachable from here until exit (a destroyed table would leave them
  // unreferenced, which the leak checker reports).
  static const std::vector<Entry>& entries = *new std::vector<Entry>([] {
    std::vector<Entry> out;
    // Taken by value on purpose: the elements of an initializer list are const, so only a copy can
    // be moved from below.
    for (LangConfig cfg :
         {CConfig(), CppConfig(), ObjCConfig(), CSharpConfig(), JavaConfig(), KotlinConfig(),
          GoConfig(), RustConfig(), PythonConfig(), JavaScriptConfig(), TypeScriptConfig(),
          PhpConfig(), RubyConfig(), LuaConfig()}) {
      // Read before cfg is moved from. Entry keeps just this view, so the text behind it must
      // outlive cfg.
      const std::string_view name = cfg.name;
      out.push_back({name, new TableScanner(std::move(cfg))});  // lives for the process
    }
    // These scanners are reached by reference and not allocated here. The name is the one
    // ScannerFor compares, so the shell scanner answers to "Bash" and not to "Shell".
    out.push_back({"Bash", &internal::ShellScanner()});
    out.push_back({"CSS", &internal::CssScanner()});
    out.push_back({"HTML", &internal::HtmlScanner()});
    out.push_back({"JSON", &internal::JsonScanner()});
    out.push_back({"YAML", &internal::YamlScanner()});
    out.push_back({"Markdown", &internal::MarkdownScanner()});
    return out;
  }());
  return entries;
}

}  // namespace

Scanner::~Scanner() = default;

std::string_view TokenTypeName(TokenType type) {
  const size_t i = static_cast<size_t>(type);
  // The range check covers kCount and any value cast from outside the enum; both read as "Text"
  // and not past the array.
  return i < kTypeNames.size() ? kTypeNames[i] : std::string_view("Text");
}

// Compares names exactly, case included: "C++" is found, "c++" is not. An unknown or empty name
// gives null, which the caller must check. The scanner stays owned by this code and must not be
// deleted.
const Scanner* ScannerFor(std::string_view lexer_name) {
  for (const Entry& e : Entries()) {
    if (e.name == lexer_name) return e.scanner;
  }
  return nullptr;
}

// Names come in the order of Entries: the table-driven languages first, then Bash to Markdown. The
// list is built once and the same vector is returned on each call.
const std::vector<std::string_view>& ScannedLexerNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Entry& e : Entries()) out.push_back(e.name);
    return out;
  }();
  return names;
}

}  // namespace vorlan::langmap
