/*
 * Turns paths, quoted text, numbers, durations and whitespace into the forms Go's standard library
 * gives them, and escapes strings for URLs and HTML. The functions keep no state between calls and
 * share only constant tables. Text is walked rune by rune where Unicode matters, and a decoding
 * error one byte wide is treated as a stray byte, not as a character. Numbers and durations are
 * written backwards from the end of a fixed buffer, while floats are first reduced to their
 * shortest digits and then laid out with or without an exponent. ParseDuration reads the text
 * FormatDuration writes and reports bad input as an error.
 */
#include "base/gostr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "base/utf8.h"

namespace vorlan::base {

// ---------------------------------------------------------------- paths

std::string PathClean(std::string_view path) {
  // Components are read from path at r and appended to out, so out is a cleaned path after every
  // step. Empty input and input that cancels itself out, such as "a/..", both come out as ".".
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  // out is written in place of a lazy buffer: w is its length, and dotdot
  // marks where ".." can no longer back up.
  std::string out;
  // Each component and slash written has its counterpart in path, so the result is never longer
  // than the input and one allocation is enough.
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    // Starting dotdot at 1 protects the leading slash: in "/../a" the ".." finds nothing to remove
    // and the result is "/a".
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      // Slashes are dropped here and put back only when another component follows, which is how
      // "a//b/" becomes "a/b".
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Only a component that is exactly "." is skipped; a name such as ".x" goes to the last
      // branch and is copied.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Something removable lies beyond dotdot. The scan stops on the slash before the last
      // component and the resize drops that slash too: with "a/b", w goes from 2 to 1 and "a" is
      // left. With "/a" it stops at dotdot, so "/" survives.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to remove has to keep its "..". Moving dotdot past it
        // stops a later ".." from deleting it: "a/../../b" empties out, then writes "..", and ends
        // as "../b".
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A rooted out of length 1 is just "/", which already separates the first component; adding
      // another slash would give "//a".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped before any slash is added, so {"", "a"} gives "a" and not "/a". Cleaning
// runs over the joined text, so a part can undo an earlier one: {"a/b", "../c"} gives "a/c".
std::string PathJoin(std::initializer_list<std::string_view> parts) {
  std::string buf;
  for (std::string_view e : parts) {
    if (e.empty()) continue;
    if (!buf.empty()) buf.push_back('/');
    buf.append(e);
  }
  // With no non-empty part the result is "", where PathClean would have answered ".".
  if (buf.empty()) return "";
  return PathClean(buf);
}

// The last component, with trailing slashes ignored: "a/b/" gives "b". The path is not cleaned, so
// "a/.." gives "..".
std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  // The input was not empty, so nothing left here means it consisted of slashes alone.
  if (p.empty()) return "/";
  return std::string(p);
}

// Cuts just after the last slash, then cleans. Keeping the slash is what makes "/a" give "/"
// instead of "."; "a/b" gives "a", "a/b/" gives "a/b", and a path without a slash gives ".".
std::string PathDir(std::string_view p) {
  size_t i = p.rfind('/');
  return PathClean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

bool PathIsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// ---------------------------------------------------------------- quoting

namespace {

// Inclusive ranges of the runes Go's unicode.IsPrint accepts: the general
// categories L, M, N, P and S, plus U+0020. Generated from the Unicode 14.0
// character database; Go follows Unicode 15, whose additions (mostly new CJK
// and historic scripts) are quoted here as \U escapes instead of raw text.
constexpr char32_t kPrintRanges[] = {
    0x20, 0x7E, 0xA1, 0xAC, 0xAE, 0x377, 0x37A, 0x37F, 0x384, 0x38A, 0x38C, 0x38C, 0x38E, 0x3A1,
    0x3A3, 0x52F, 0x531, 0x556, 0x559, 0x58A, 0x58D, 0x58F, 0x591, 0x5C7, 0x5D0, 0x5EA, 0x5EF,
    0x5F4, 0x606, 0x61B, 0x61D, 0x6DC, 0x6DE, 0x70D, 0x710, 0x74A, 0x74D, 0x7B1, 0x7C0, 0x7FA,
    0x7FD, 0x82D, 0x830, 0x83E, 0x840, 0x85B, 0x85E, 0x85E, 0x860, 0x86A, 0x870, 0x88E, 0x898,
    0x8E1, 0x8E3, 0x983, 0x985, 0x98C, 0x98F, 0x990, 0x993, 0x9A8, 0x9AA, 0x9B0, 0x9B2, 0x9B2,
    0x9B6, 0x9B9, 0x9BC, 0x9C4, 0x9C7, 0x9C8, 0x9CB, 0x9CE, 0x9D7, 0x9D7, 0x9DC, 0x9DD, 0x9DF,
    0x9E3, 0x9E6, 0x9FE, 0xA01, 0xA03, 0xA05, 0xA0A, 0xA0F, 0xA10, 0xA13, 0xA28, 0xA2A, 0xA30,
    0xA32, 0xA33, 0xA35, 0xA36, 0xA38, 0xA39, 0xA3C, 0xA3C, 0xA3E, 0xA42, 0xA47, 0xA48, 0xA4B,
    0xA4D, 0xA51, 0xA51, 0xA59, 0xA5C, 0xA5E, 0xA5E, 0xA66, 0xA76, 0xA81, 0xA83, 0xA85, 0xA8D,
    0xA8F, 0xA91, 0xA93, 0xAA8, 0xAAA, 0xAB0, 0xAB2, 0xAB3, 0xAB5, 0xAB9, 0xABC, 0xAC5, 0xAC7,
    0xAC9, 0xACB, 0xACD, 0xAD0, 0xAD0, 0xAE0, 0xAE3, 0xAE6, 0xAF1, 0xAF9, 0xAFF, 0xB01, 0xB03,
    0xB05, 0xB0C, 0xB0F, 0xB10, 0xB13, 0xB28, 0xB2A, 0xB30, 0xB32, 0xB33, 0xB35, 0xB39, 0xB3C,
    0xB44, 0xB47, 0xB48, 0xB4B, 0xB4D, 0xB55, 0xB57, 0xB5C, 0xB5D, 0xB5F, 0xB63, 0xB66, 0xB77,
    0xB82, 0xB83, 0xB85, 0xB8A, 0xB8E, 0xB90, 0xB92, 0xB95, 0xB99, 0xB9A, 0xB9C, 0xB9C, 0xB9E,
    0xB9F, 0xBA3, 0xBA4, 0xBA8, 0xBAA, 0xBAE, 0xBB9, 0xBBE, 0xBC2, 0xBC6, 0xBC8, 0xBCA, 0xBCD,
    0xBD0, 0xBD0, 0xBD7, 0xBD7, 0xBE6, 0xBFA, 0xC00, 0xC0C, 0xC0E, 0xC10, 0xC12, 0xC28, 0xC2A,
    0xC39, 0xC3C, 0xC44, 0xC46, 0xC48, 0xC4A, 0xC4D, 0xC55, 0xC56, 0xC58, 0xC5A, 0xC5D, 0xC5D,
    0xC60, 0xC63, 0xC66, 0xC6F, 0xC77, 0xC8C, 0xC8E, 0xC90, 0xC92, 0xCA8, 0xCAA, 0xCB3, 0xCB5,
    0xCB9, 0xCBC, 0xCC4, 0xCC6, 0xCC8, 0xCCA, 0xCCD, 0xCD5, 0xCD6, 0xCDD, 0xCDE, 0xCE0, 0xCE3,
    0xCE6, 0xCEF, 0xCF1, 0xCF2, 0xD00, 0xD0C, 0xD0E, 0xD10, 0xD12, 0xD44, 0xD46, 0xD48, 0xD4A,
    0xD4F, 0xD54, 0xD63, 0xD66, 0xD7F, 0xD81, 0xD83, 0xD85, 0xD96, 0xD9A, 0xDB1, 0xDB3, 0xDBB,
    0xDBD, 0xDBD, 0xDC0, 0xDC6, 0xDCA, 0xDCA, 0xDCF, 0xDD4, 0xDD6, 0xDD6, 0xDD8, 0xDDF, 0xDE6,
    0xDEF, 0xDF2, 0xDF4, 0xE01, 0xE3A, 0xE3F, 0xE5B, 0xE81, 0xE82, 0xE84, 0xE84, 0xE86, 0xE8A,
    0xE8C, 0xEA3, 0xEA5, 0xEA5, 0xEA7, 0xEBD, 0xEC0, 0xEC4, 0xEC6, 0xEC6, 0xEC8, 0xECD, 0xED0,
    0xED9, 0xEDC, 0xEDF, 0xF00, 0xF47, 0xF49, 0xF6C, 0xF71, 0xF97, 0xF99, 0xFBC, 0xFBE, 0xFCC,
    0xFCE, 0xFDA, 0x1000, 0x10C5, 0x10C7, 0x10C7, 0x10CD, 0x10CD, 0x10D0, 0x1248, 0x124A, 0x124D,
    0x1250, 0x1256, 0x1258, 0x1258, 0x125A, 0x125D, 0x1260, 0x1288, 0x128A, 0x128D, 0x1290, 0x12B0,
    0x12B2, 0x12B5, 0x12B8, 0x12BE, 0x12C0, 0x12C0, 0x12C2, 0x12C5, 0x12C8, 0x12D6, 0x12D8, 0x1310,
    0x1312, 0x1315, 0x1318, 0x135A, 0x135D, 0x137C, 0x1380, 0x1399, 0x13A0, 0x13F5, 0x13F8, 0x13FD,
    0x1400, 0x167F, 0x1681, 0x169C, 0x16A0, 0x16F8, 0x1700, 0x1715, 0x171F, 0x1736, 0x1740, 0x1753,
    0x1760, 0x176C, 0x176E, 0x1770, 0x1772, 0x1773, 0x1780, 0x17DD, 0x17E0, 0x17E9, 0x17F0, 0x17F9,
    0x1800, 0x180D, 0x180F, 0x1819, 0x1820, 0x1878, 0x1880, 0x18AA, 0x18B0, 0x18F5, 0x1900, 0x191E,
    0x1920, 0x192B, 0x1930, 0x193B, 0x1940, 0x1940, 0x1944, 0x196D, 0x1970, 0x1974, 0x1980, 0x19AB,
    0x19B0, 0x19C9, 0x19D0, 0x19DA, 0x19DE, 0x1A1B, 0x1A1E, 0x1A5E, 0x1A60, 0x1A7C, 0x1A7F, 0x1A89,
    0x1A90, 0x1A99, 0x1AA0, 0x1AAD, 0x1AB0, 0x1ACE, 0x1B00, 0x1B4C, 0x1B50, 0x1B7E, 0x1B80, 0x1BF3,
    0x1BFC, 0x1C37, 0x1C3B, 0x1C49, 0x1C4D, 0x1C88, 0x1C90, 0x1CBA, 0x1CBD, 0x1CC7, 0x1CD0, 0x1CFA,
    0x1D00, 0x1F15, 0x1F18, 0x1F1D, 0x1F20, 0x1F45, 0x1F48, 0x1F4D, 0x1F50, 0x1F57, 0x1F59, 0x1F59,
    0x1F5B, 0x1F5B, 0x1F5D, 0x1F5D, 0x1F5F, 0x1F7D, 0x1F80, 0x1FB4, 0x1FB6, 0x1FC4, 0x1FC6, 0x1FD3,
    0x1FD6, 0x1FDB, 0x1FDD, 0x1FEF, 0x1FF2, 0x1FF4, 0x1FF6, 0x1FFE, 0x2010, 0x2027, 0x2030, 0x205E,
    0x2070, 0x2071, 0x2074, 0x208E, 0x2090, 0x209C, 0x20A0, 0x20C0, 0x20D0, 0x20F0, 0x2100, 0x218B,
    0x2190, 0x2426, 0x2440, 0x244A, 0x2460, 0x2B73, 0x2B76, 0x2B95, 0x2B97, 0x2CF3, 0x2CF9, 0x2D25,
    0x2D27, 0x2D27, 0x2D2D, 0x2D2D, 0x2D30, 0x2D67, 0x2D6F, 0x2D70, 0x2D7F, 0x2D96, 0x2DA0, 0x2DA6,
    0x2DA8, 0x2DAE, 0x2DB0, 0x2DB6, 0x2DB8, 0x2DBE, 0x2DC0, 0x2DC6, 0x2DC8, 0x2DCE, 0x2DD0, 0x2DD6,
    0x2DD8, 0x2DDE, 0x2DE0, 0x2E5D, 0x2E80, 0x2E99, 0x2E9B, 0x2EF3, 0x2F00, 0x2FD5, 0x2FF0, 0x2FFB,
    0x3001, 0x303F, 0x3041, 0x3096, 0x3099, 0x30FF, 0x3105, 0x312F, 0x3131, 0x318E, 0x3190, 0x31E3,
    0x31F0, 0x321E, 0x3220, 0xA48C, 0xA490, 0xA4C6, 0xA4D0, 0xA62B, 0xA640, 0xA6F7, 0xA700, 0xA7CA,
    0xA7D0, 0xA7D1, 0xA7D3, 0xA7D3, 0xA7D5, 0xA7D9, 0xA7F2, 0xA82C, 0xA830, 0xA839, 0xA840, 0xA877,
    0xA880, 0xA8C5, 0xA8CE, 0xA8D9, 0xA8E0, 0xA953, 0xA95F, 0xA97C, 0xA980, 0xA9CD, 0xA9CF, 0xA9D9,
    0xA9DE, 0xA9FE, 0xAA00, 0xAA36, 0xAA40, 0xAA4D, 0xAA50, 0xAA59, 0xAA5C, 0xAAC2, 0xAADB, 0xAAF6,
    0xAB01, 0xAB06, 0xAB09, 0xAB0E, 0xAB11, 0xAB16, 0xAB20, 0xAB26, 0xAB28, 0xAB2E, 0xAB30, 0xAB6B,
    0xAB70, 0xABED, 0xABF0, 0xABF9, 0xAC00, 0xD7A3, 0xD7B0, 0xD7C6, 0xD7CB, 0xD7FB, 0xF900, 0xFA6D,
    0xFA70, 0xFAD9, 0xFB00, 0xFB06, 0xFB13, 0xFB17, 0xFB1D, 0xFB36, 0xFB38, 0xFB3C, 0xFB3E, 0xFB3E,
    0xFB40, 0xFB41, 0xFB43, 0xFB44, 0xFB46, 0xFBC2, 0xFBD3, 0xFD8F, 0xFD92, 0xFDC7, 0xFDCF, 0xFDCF,
    0xFDF0, 0xFE19, 0xFE20, 0xFE52, 0xFE54, 0xFE66, 0xFE68, 0xFE6B, 0xFE70, 0xFE74, 0xFE76, 0xFEFC,
    0xFF01, 0xFFBE, 0xFFC2, 0xFFC7, 0xFFCA, 0xFFCF, 0xFFD2, 0xFFD7, 0xFFDA, 0xFFDC, 0xFFE0, 0xFFE6,
    0xFFE8, 0xFFEE, 0xFFFC, 0xFFFD, 0x10000, 0x1000B, 0x1000D, 0x10026, 0x10028, 0x1003A, 0x1003C,
    0x1003D, 0x1003F, 0x1004D, 0x10050, 0x1005D, 0x10080, 0x100FA, 0x10100, 0x10102, 0x10107,
    0x10133, 0x10137, 0x1018E, 0x10190, 0x1019C, 0x101A0, 0x101A0, 0x101D0, 0x101FD, 0x10280,
    0x1029C, 0x102A0, 0x102D0, 0x102E0, 0x102FB, 0x10300, 0x10323, 0x1032D, 0x1034A, 0x10350,
    0x1037A, 0x10380, 0x1039D, 0x1039F, 0x103C3, 0x103C8, 0x103D5, 0x10400, 0x1049D, 0x104A0,
    0x104A9, 0x104B0, 0x104D3, 0x104D8, 0x104FB, 0x10500, 0x10527, 0x10530, 0x10563, 0x1056F,
    0x1057A, 0x1057C, 0x1058A, 0x1058C, 0x10592, 0x10594, 0x10595, 0x10597, 0x105A1, 0x105A3,
    0x105B1, 0x105B3, 0x105B9, 0x105BB, 0x105BC, 0x10600, 0x10736, 0x10740, 0x10755, 0x10760,
    0x10767, 0x10780, 0x10785, 0x10787, 0x107B0, 0x107B2, 0x107BA, 0x10800, 0x10805, 0x10808,
    0x10808, 0x1080A, 0x10835, 0x10837, 0x10838, 0x1083C, 0x1083C, 0x1083F, 0x10855, 0x10857,
    0x1089E, 0x108A7, 0x108AF, 0x108E0, 0x108F2, 0x108F4, 0x108F5, 0x108FB, 0x1091B, 0x1091F,
    0x10939, 0x1093F, 0x1093F, 0x10980, 0x109B7, 0x109BC, 0x109CF, 0x109D2, 0x10A03, 0x10A05,
    0x10A06, 0x10A0C, 0x10A13, 0x10A15, 0x10A17, 0x10A19, 0x10A35, 0x10A38, 0x10A3A, 0x10A3F,
    0x10A48, 0x10A50, 0x10A58, 0x10A60, 0x10A9F, 0x10AC0, 0x10AE6, 0x10AEB, 0x10AF6, 0x10B00,
    0x10B35, 0x10B39, 0x10B55, 0x10B58, 0x10B72, 0x10B78, 0x10B91, 0x10B99, 0x10B9C, 0x10BA9,
    0x10BAF, 0x10C00, 0x10C48, 0x10C80, 0x10CB2, 0x10CC0, 0x10CF2, 0x10CFA, 0x10D27, 0x10D30,
    0x10D39, 0x10E60, 0x10E7E, 0x10E80, 0x10EA9, 0x10EAB, 0x10EAD, 0x10EB0, 0x10EB1, 0x10F00,
    0x10F27, 0x10F30, 0x10F59, 0x10F70, 0x10F89, 0x10FB0, 0x10FCB, 0x10FE0, 0x10FF6, 0x11000,
    0x1104D, 0x11052, 0x11075, 0x1107F, 0x110BC, 0x110BE, 0x110C2, 0x110D0, 0x110E8, 0x110F0,
    0x110F9, 0x11100, 0x11134, 0x11136, 0x11147, 0x11150, 0x11176, 0x11180, 0x111DF, 0x111E1,
    0x111F4, 0x11200, 0x11211, 0x11213, 0x1123E, 0x11280, 0x11286, 0x11288, 0x11288, 0x1128A,
    0x1128D, 0x1128F, 0x1129D, 0x1129F, 0x112A9, 0x112B0, 0x112EA, 0x112F0, 0x112F9, 0x11300,
    0x11303, 0x11305, 0x1130C, 0x1130F, 0x11310, 0x11313, 0x11328, 0x1132A, 0x11330, 0x11332,
    0x11333, 0x11335, 0x11339, 0x1133B, 0x11344, 0x11347, 0x11348, 0x1134B, 0x1134D, 0x11350,
    0x11350, 0x11357, 0x11357, 0x1135D, 0x11363, 0x11366, 0x1136C, 0x11370, 0x11374, 0x11400,
    0x1145B, 0x1145D, 0x11461, 0x11480, 0x114C7, 0x114D0, 0x114D9, 0x11580, 0x115B5, 0x115B8,
    0x115DD, 0x11600, 0x11644, 0x11650, 0x11659, 0x11660, 0x1166C, 0x11680, 0x116B9, 0x116C0,
    0x116C9, 0x11700, 0x1171A, 0x1171D, 0x1172B, 0x11730, 0x11746, 0x11800, 0x1183B, 0x118A0,
    0x118F2, 0x118FF, 0x11906, 0x11909, 0x11909, 0x1190C, 0x11913, 0x11915, 0x11916, 0x11918,
    0x11935, 0x11937, 0x11938, 0x1193B, 0x11946, 0x11950, 0x11959, 0x119A0, 0x119A7, 0x119AA,
    0x119D7, 0x119DA, 0x119E4, 0x11A00, 0x11A47, 0x11A50, 0x11AA2, 0x11AB0, 0x11AF8, 0x11C00,
    0x11C08, 0x11C0A, 0x11C36, 0x11C38, 0x11C45, 0x11C50, 0x11C6C, 0x11C70, 0x11C8F, 0x11C92,
    0x11CA7, 0x11CA9, 0x11CB6, 0x11D00, 0x11D06, 0x11D08, 0x11D09, 0x11D0B, 0x11D36, 0x11D3A,
    0x11D3A, 0x11D3C, 0x11D3D, 0x11D3F, 0x11D47, 0x11D50, 0x11D59, 0x11D60, 0x11D65, 0x11D67,
    0x11D68, 0x11D6A, 0x11D8E, 0x11D90, 0x11D91, 0x11D93, 0x11D98, 0x11DA0, 0x11DA9, 0x11EE0,
    0x11EF8, 0x11FB0, 0x11FB0, 0x11FC0, 0x11FF1, 0x11FFF, 0x12399, 0x12400, 0x1246E, 0x12470,
    0x12474, 0x12480, 0x12543, 0x12F90, 0x12FF2, 0x13000, 0x1342E, 0x14400, 0x14646, 0x16800,
    0x16A38, 0x16A40, 0x16A5E, 0x16A60, 0x16A69, 0x16A6E, 0x16ABE, 0x16AC0, 0x16AC9, 0x16AD0,
    0x16AED, 0x16AF0, 0x16AF5, 0x16B00, 0x16B45, 0x16B50, 0x16B59, 0x16B5B, 0x16B61, 0x16B63,
    0x16B77, 0x16B7D, 0x16B8F, 0x16E40, 0x16E9A, 0x16F00, 0x16F4A, 0x16F4F, 0x16F87, 0x16F8F,
    0x16F9F, 0x16FE0, 0x16FE4, 0x16FF0, 0x16FF1, 0x17000, 0x187F7, 0x18800, 0x18CD5, 0x18D00,
    0x18D08, 0x1AFF0, 0x1AFF3, 0x1AFF5, 0x1AFFB, 0x1AFFD, 0x1AFFE, 0x1B000, 0x1B122, 0x1B150,
    0x1B152, 0x1B164, 0x1B167, 0x1B170, 0x1B2FB, 0x1BC00, 0x1BC6A, 0x1BC70, 0x1BC7C, 0x1BC80,
    0x1BC88, 0x1BC90, 0x1BC99, 0x1BC9C, 0x1BC9F, 0x1CF00, 0x1CF2D, 0x1CF30, 0x1CF46, 0x1CF50,
    0x1CFC3, 0x1D000, 0x1D0F5, 0x1D100, 0x1D126, 0x1D129, 0x1D172, 0x1D17B, 0x1D1EA, 0x1D200,
    0x1D245, 0x1D2E0, 0x1D2F3, 0x1D300, 0x1D356, 0x1D360, 0x1D378, 0x1D400, 0x1D454, 0x1D456,
    0x1D49C, 0x1D49E, 0x1D49F, 0x1D4A2, 0x1D4A2, 0x1D4A5, 0x1D4A6, 0x1D4A9, 0x1D4AC, 0x1D4AE,
    0x1D4B9, 0x1D4BB, 0x1D4BB, 0x1D4BD, 0x1D4C3, 0x1D4C5, 0x1D505, 0x1D507, 0x1D50A, 0x1D50D,
    0x1D514, 0x1D516, 0x1D51C, 0x1D51E, 0x1D539, 0x1D53B, 0x1D53E, 0x1D540, 0x1D544, 0x1D546,
    0x1D546, 0x1D54A, 0x1D550, 0x1D552, 0x1D6A5, 0x1D6A8, 0x1D7CB, 0x1D7CE, 0x1DA8B, 0x1DA9B,
    0x1DA9F, 0x1DAA1, 0x1DAAF, 0x1DF00, 0x1DF1E, 0x1E000, 0x1E006, 0x1E008, 0x1E018, 0x1E01B,
    0x1E021, 0x1E023, 0x1E024, 0x1E026, 0x1E02A, 0x1E100, 0x1E12C, 0x1E130, 0x1E13D, 0x1E140,
    0x1E149, 0x1E14E, 0x1E14F, 0x1E290, 0x1E2AE, 0x1E2C0, 0x1E2F9, 0x1E2FF, 0x1E2FF, 0x1E7E0,
    0x1E7E6, 0x1E7E8, 0x1E7EB, 0x1E7ED, 0x1E7EE, 0x1E7F0, 0x1E7FE, 0x1E800, 0x1E8C4, 0x1E8C7,
    0x1E8D6, 0x1E900, 0x1E94B, 0x1E950, 0x1E959, 0x1E95E, 0x1E95F, 0x1EC71, 0x1ECB4, 0x1ED01,
    0x1ED3D, 0x1EE00, 0x1EE03, 0x1EE05, 0x1EE1F, 0x1EE21, 0x1EE22, 0x1EE24, 0x1EE24, 0x1EE27,
    0x1EE27, 0x1EE29, 0x1EE32, 0x1EE34, 0x1EE37, 0x1EE39, 0x1EE39, 0x1EE3B, 0x1EE3B, 0x1EE42,
    0x1EE42, 0x1EE47, 0x1EE47, 0x1EE49, 0x1EE49, 0x1EE4B, 0x1EE4B, 0x1EE4D, 0x1EE4F, 0x1EE51,
    0x1EE52, 0x1EE54, 0x1EE54, 0x1EE57, 0x1EE57, 0x1EE59, 0x1EE59, 0x1EE5B, 0x1EE5B, 0x1EE5D,
    0x1EE5D, 0x1EE5F, 0x1EE5F, 0x1EE61, 0x1EE62, 0x1EE64, 0x1EE64, 0x1EE67, 0x1EE6A, 0x1EE6C,
    0x1EE72, 0x1EE74, 0x1EE77, 0x1EE79, 0x1EE7C, 0x1EE7E, 0x1EE7E, 0x1EE80, 0x1EE89, 0x1EE8B,
    0x1EE9B, 0x1EEA1, 0x1EEA3, 0x1EEA5, 0x1EEA9, 0x1EEAB, 0x1EEBB, 0x1EEF0, 0x1EEF1, 0x1F000,
    0x1F02B, 0x1F030, 0x1F093, 0x1F0A0, 0x1F0AE, 0x1F0B1, 0x1F0BF, 0x1F0C1, 0x1F0CF, 0x1F0D1,
    0x1F0F5, 0x1F100, 0x1F1AD, 0x1F1E6, 0x1F202, 0x1F210, 0x1F23B, 0x1F240, 0x1F248, 0x1F250,
    0x1F251, 0x1F260, 0x1F265, 0x1F300, 0x1F6D7, 0x1F6DD, 0x1F6EC, 0x1F6F0, 0x1F6FC, 0x1F700,
    0x1F773, 0x1F780, 0x1F7D8, 0x1F7E0, 0x1F7EB, 0x1F7F0, 0x1F7F0, 0x1F800, 0x1F80B, 0x1F810,
    0x1F847, 0x1F850, 0x1F859, 0x1F860, 0x1F887, 0x1F890, 0x1F8AD, 0x1F8B0, 0x1F8B1, 0x1F900,
    0x1FA53, 0x1FA60, 0x1FA6D, 0x1FA70, 0x1FA74, 0x1FA78, 0x1FA7C, 0x1FA80, 0x1FA86, 0x1FA90,
    0x1FAAC, 0x1FAB0, 0x1FABA, 0x1FAC0, 0x1FAC5, 0x1FAD0, 0x1FAD9, 0x1FAE0, 0x1FAE7, 0x1FAF0,
    0x1FAF6, 0x1FB00, 0x1FB92, 0x1FB94, 0x1FBCA, 0x1FBF0, 0x1FBF9, 0x20000, 0x2A6DF, 0x2A700,
    0x2B738, 0x2B740, 0x2B81D, 0x2B820, 0x2CEA1, 0x2CEB0, 0x2EBE0, 0x2F800, 0x2FA1D, 0x30000,
    0x3134A, 0xE0100, 0xE01EF,
};

// Looks r up in kPrintRanges, which must stay sorted and hold whole low, high pairs for the binary
// search to work. ASCII is answered first without a search.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Counts pairs, not array entries: pair k has its low end at 2k and its high end at 2k + 1.
  constexpr size_t n = sizeof(kPrintRanges) / sizeof(kPrintRanges[0]) / 2;
  // The last range whose low end is <= r.
  size_t lo = 0, hi = n;
  // Throughout the search, pairs before lo start at or below r and pairs from hi on start above
  // it, so lo ends one past the only pair that could hold r.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kPrintRanges[2 * mid] <= r) lo = mid + 1;
    else hi = mid;
  }
  // For U+00AD the search ends with lo at 2; pair 1 is 0xA1 to 0xAC, whose high end is below r, so
  // the rune lies in a gap and is not printable.
  return lo > 0 && r <= kPrintRanges[2 * (lo - 1) + 1];
}

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out;
  // Exact when nothing needs escaping; the 2 is for the quotes.
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t width;
    const char32_t r = DecodeRuneUTF8(s, i, &width);
    // The width tells a byte that is not valid UTF-8 from a genuine U+FFFD in the text, which
    // takes three bytes and is copied as printable. A stray 0xFF is written as \xff, so the byte
    // is not lost.
    if (r == kRuneError && width == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      ++i;
      continue;
    }
    // Both characters are printable, so this test has to come before IsPrint, or a quote in the
    // text would end the literal early.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          // Control characters without a short escape, and DEL, fit two hex digits: 0x1B becomes
          // \x1b.
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            out.push_back(kLowerHex[r >> 4]);
            out.push_back(kLowerHex[r & 0xF]);
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
          } else {
            // Above U+FFFF the escape takes eight digits, so U+10FFFF is written \U0010ffff.
            out.append("\\U");
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kLowerHex[(r >> sh) & 0xF]);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------- spaces

namespace {

// Width of the space rune that ends s, or 0. Every space rune is at most
// three bytes, and a valid sequence found at the end is the rune Go's
// DecodeLastRune would return there.
size_t TrailingSpaceWidth(std::string_view s) {
  // Steps back from the end to the nearest byte that can start a rune and decodes there; that
  // first candidate settles the answer. For U+3000 (E3 80 80) the two 80 bytes are passed over and
  // w is 3 at E3.
  for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
    const size_t start = s.size() - w;
    // Bytes of the form 10xxxxxx only continue a sequence, so decoding from one would tell nothing
    // about the rune it belongs to.
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    size_t size;
    const char32_t r = DecodeRuneUTF8(s, start, &size);
    // The size must equal w, or the decoded sequence does not reach the end of s and stray bytes
    // follow it.
    return size == w && IsSpaceRune(r) && !(r == kRuneError && size == 1) ? w : 0;
  }
  // Reached when s is empty or its last bytes, up to three, are all continuation bytes.
  return 0;
}

}  // namespace

// Works on bytes and changes only A to Z, so the length stays the same and UTF-8 sequences pass
// through untouched.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trims Unicode spaces, decoding forwards at the front and through TrailingSpaceWidth at the back.
// The result is a copy and does not depend on the memory behind s.
std::string TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t size;
    const char32_t r = DecodeRuneUTF8(s, i, &size);
    // A malformed byte counts as content and ends the trimming.
    if ((r == kRuneError && size == 1) || !IsSpaceRune(r)) break;
    i += size;
  }
  // With the front gone first, a string made only of spaces is already empty here and the loop
  // below stops at once.
  s.remove_prefix(i);
  while (size_t w = TrailingSpaceWidth(s)) s.remove_suffix(w);
  return std::string(s);
}

// ---------------------------------------------------------------- numbers

std::string FormatInt(int64_t v, int base) {
  // A base the digit table cannot serve gives an empty string, not an error, so callers have to
  // pass 2 to 36.
  if (base < 2 || base > 36) return "";
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Work in unsigned so that the most negative value has a magnitude.
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  // The longest result is the most negative value in base 2: 64 digits and a sign.
  char buf[65];
  size_t w = sizeof(buf);
  // Digits come out lowest first, hence the filling from the back: 255 in base 16 writes 'f'
  // twice. The body runs at least once so that 0 gives "0".
  do {
    buf[--w] = kDigits[u % unsigned(base)];
    u /= unsigned(base);
  } while (u != 0);
  if (v < 0) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

// The shortest decimal digits that read back as |v|: digits[0..nd) with the
// decimal point after dp digits (0.d1d2... x 10^dp).
struct Digits {
  // Not null-terminated; only the first nd characters are set. A double needs at most 17 digits to
  // read back exactly, so 32 leaves room.
  char d[32];
  // Zero is held as nd 0 and dp 0, and AppendE and AppendF supply the '0' themselves.
  int nd = 0;
  int dp = 0;
};

// Lets std::to_chars choose the digits: without a precision it gives the shortest text that reads
// back to the same value. For 1234.5 that is "1.2345e+03", which becomes the digits 12345 with dp
// 4. The value must be finite, since the parsing below expects an exponent.
Digits ShortestDigits(double v) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.nd++] = *p;
  }
  int exp = 0;
  // p stands on the 'e'. std::from_chars accepts a minus sign but not a plus, so a '+' has to be
  // stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  // Zero arrives as the single digit 0; dropping it and setting exp to -1 makes dp 0 below.
  if (out.nd == 1 && out.d[0] == '0') {
    out.nd = 0;
    exp = -1;
  }
  // Scientific form has one digit before the point, while Digits has none, so the exponent goes up
  // by one.
  out.dp = exp + 1;
  return out;
}

// Writes d.ddde±XX. The value 1500000 has digits 15 and dp 7, so the exponent is 6 and the text is
// "1.5e+06".
void AppendE(std::string& out, const Digits& dg) {
  out.push_back(dg.nd ? dg.d[0] : '0');
  if (dg.nd > 1) {
    out.push_back('.');
    out.append(dg.d + 1, dg.nd - 1);
  }
  out.push_back('e');
  int exp = dg.nd ? dg.dp - 1 : 0;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, so a single one gets a leading zero. Three are enough
  // for any double, whose decimal exponents run from -324 to 308.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(char('0' + exp));
  } else if (exp < 100) {
    out.push_back(char('0' + exp / 10));
    out.push_back(char('0' + exp % 10));
  } else {
    out.push_back(char('0' + exp / 100));
    out.push_back(char('0' + exp / 10 % 10));
    out.push_back(char('0' + exp % 10));
  }
}

// Writes the number without an exponent, filling with zeros wherever the point lies outside the
// digits.
void AppendF(std::string& out, const Digits& dg) {
  if (dg.dp > 0) {
    // For 1200 the digits are 12 and dp is 4: both digits are copied, then two zeros make up the
    // whole part.
    const int m = std::min(dg.nd, dg.dp);
    out.append(dg.d, m);
    out.append(size_t(dg.dp - m), '0');
  } else {
    out.push_back('0');
  }
  // The places needed after the point. For 0.0012 the digits are 12 and dp is -2, so prec is 4 and
  // j runs from -2 to 1, giving two zeros and then the digits.
  const int prec = std::max(dg.nd - dg.dp, 0);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = dg.dp + i - 1;
      out.push_back(j >= 0 && j < dg.nd ? dg.d[j] : '0');
    }
  }
}

}  // namespace

// Appends v to out without clearing it. NaN and the infinities are dealt with first because
// ShortestDigits can only take apart a number with an exponent.
void AppendFloat(std::string& out, double v, char fmt) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Testing the sign bit instead of v < 0 keeps the sign of negative zero, which prints as "-0".
  if (std::signbit(v)) out.push_back('-');
  const Digits dg = ShortestDigits(v);
  if (fmt == 'g') {
    const int exp = dg.dp - 1;
    // 'g' uses an exponent below 1e-4 and from 1e6 up: 100000 stays plain and 1000000 becomes
    // "1e+06", while 0.0001 stays plain and 0.00001 becomes "1e-05". Zero has no digits and is
    // always plain.
    fmt = (dg.nd && (exp < -4 || exp >= 6)) ? 'e' : 'f';
  }
  // Whatever is not 'e' by now is laid out as 'f', including a format letter this function does
  // not know.
  if (fmt == 'e') AppendE(out, dg);
  else AppendF(out, dg);
}

std::string FormatFloat(double v, char fmt) {
  std::string out;
  AppendFloat(out, v, fmt);
  return out;
}

std::string FormatFloatG(double v) { return FormatFloat(v, 'g'); }

// ---------------------------------------------------------------- durations

namespace {

// Writes the fraction of v with prec digits into buf ending at w, dropping
// trailing zeros (and the point when nothing is left); returns v / 10^prec.
uint64_t FmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right and stays so, which keeps inner zeros.
  // With v 1500000 and prec 6, five zeros are dropped, "5" and the point are written, and 1 is
  // returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// Writes at least one digit, so a zero part still shows, as in "1m0s".
void FmtInt(char* buf, size_t& w, uint64_t v) {
  do {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is that of the most negative count, "-2562047h47m16.854775808s", at 25
  // characters.
  char buf[32];
  size_t w = sizeof(buf);
  const int64_t ns = d.count();
  // Negating in unsigned arithmetic gives the most negative count a magnitude, which int64_t
  // cannot hold.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  // Below one second a smaller unit is chosen so that the whole part is not zero: 1500000 ns
  // prints as "1.5ms". The 's' goes in first because the text grows leftwards, and the unit's
  // prefix follows it.
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in reversed, since the buffer is filled from its end.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    // From one second up, nine fraction digits are split off and the rest is divided into seconds,
    // minutes and hours.
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    // A larger unit appears only when something is left for it, but the smaller ones are then kept
    // even at zero: 5 s is "5s", 3600 s is "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (ns < 0) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

// The time package's own quoting: every byte of a non-ASCII or control
// character as \xNN, '"' and '\' escaped, the rest as it is.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // Without the cast a byte from 0x80 up could be negative, which would break both the
    // comparison and the table index.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// The leading [0-9]* of s, consumed; false when it overflows 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  // The limit is one more than the largest int64_t, so that the magnitude of the most negative
  // duration can still be read.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so x * 10 plus a digit cannot wrap around; the second check then
    // catches a value just over the limit. On failure s is left as it was.
    if (x > kLimit / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > kLimit) return false;
  }
  // No digits at all is also a success with x 0, so the caller has to compare the length of s to
  // notice it.
  s.remove_prefix(i);
  return true;
}

// The leading [0-9]* of a fraction, consumed; digits past what 63 bits hold
// add no precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The value read is x / scale: "25" gives x 25 and scale 100.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Further digits are still stepped over, so that the unit is found after them, but neither x
    // nor scale changes and their ratio stays right.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds in one unit, or 0 for an unknown name. The micro sign and the Greek letter mu look
// alike but are different runes, so both spellings are listed.
uint64_t DurationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // U+00B5, U+03BC
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

// Sums a run of number and unit pairs, in any order and with repeats allowed. For "1.5h", v is 1
// hour in nanoseconds and f / scale is 5 / 10, which adds half an hour. Consumption happens on s,
// while text stays whole for the error messages.
Result<Duration> ParseDuration(std::string_view text) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto invalid = [&] { return Fail("time: invalid duration {}", TimeQuote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone zero is the one number allowed without a unit, with or without a sign; "00" goes on and
  // fails for its missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Only the change in length tells whether digits were there: ".5s" and "0.5s" both give v 0.
    // The fraction is checked the same way, so "1.s" and ".5s" pass.
    const size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    const bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"
    // The unit runs to the next digit or point, so "1h30m" splits after the 'h'. A space is taken
    // as part of the unit, which makes "1h 30m" fail with an unknown unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration {}", TimeQuote(text));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = DurationUnit(u);
    if (unit == 0) return Fail("time: unknown unit {} in duration {}", TimeQuote(u), TimeQuote(text));
    // Dividing the limit avoids a product that could wrap around before it is compared.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // The cast drops what is below a nanosecond, so "0.5ns" adds nothing.
    if (f > 0) {
      // A double is exact to the nanosecond for fractions of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Handled before the last check because the negative side reaches one further: a magnitude of
  // 1<<63 becomes the most negative count here but is refused without the minus sign.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// Takes a decoded rune, not a byte: 0x85 and 0xA0 are spaces as code points, but as bytes they may
// be part of another character. The zero-width space U+200B is not included.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Splits around runs of spaces, so no field is empty and blank input gives an empty vector. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise start is where the current one begins.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const char32_t r = DecodeRuneUTF8(s, i, &size);
    const bool space = !(r == kRuneError && size == 1) && IsSpaceRune(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // Moves on by at least one byte, so a reported size of 0 cannot stall the loop.
    i += size == 0 ? 1 : size;
  }
  // A field that runs to the end of s has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Works byte by byte, so a character of several bytes gives one escape for each byte that keep
// refuses: "é" becomes %C3%A9. keep must not be null, and it has to refuse '%' if the result is to
// be decoded without ambiguity.
std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The slash after the prefix comes from absPath itself, so it has to start with one. Slashes are
// kept as separators; '%', '?' and '#' are escaped, since a URL would read them as an escape, a
// query or a fragment. "/a b" is written as "/a%20b".
std::string FileURL(std::string_view absPath) {
  return "file://" + PercentEscape(absPath, [](unsigned char c) {
           if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
           switch (c) {
             case '-': case '.': case '_': case '~': case '/': case '$': case '&': case '+':
             case ',': case ':': case ';': case '=': case '@': return true;
             default: return false;
           }
         });
}

// Escapes both kinds of quote as well, so the result also fits inside an attribute value delimited
// by either. One pass over the input means the '&' of an entity just written is not escaped again,
// but calling it on its own output would do so.
std::string EscapeHTMLString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorlan::base
