// External links go to the system launcher only for http and https
// addresses with a host and for mailto addresses: anything else (file
// addresses, custom-scheme handlers, a text the launcher would read as an
// option) could open local files or programs, so it is refused.
#include <cctype>

#include "base/gostr.h"
#include "desktop/app/window_outlets.h"

namespace vorlan::desktop::app {
namespace {

// True for "http(s)://host..." (any letter case, a non-empty host) and
// "mailto:...".
bool isOpenableAddress(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  const std::string scheme = base::ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme != "http" && scheme != "https") return false;
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty() && host != "[]";
}

// At most 200 bytes of an outside text in an error.
std::string capForError(const std::string& s) {
  constexpr size_t kMax = 200;
  if (s.size() <= kMax) return s;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

}  // namespace

base::Result<void> WindowOutlets::OpenExternalURL(const std::string& address) {
  const std::string url = base::TrimSpace(address);
  base::Result<void> out = base::Ok();
  if (!url.empty()) {
    if (!isOpenableAddress(url)) {
      out = base::Fail("refusing to open {}: only http, https and mailto links are opened",
                       base::GoQuote(capForError(url)));
    } else {
      out = host_.openBrowser(url);
    }
  }
  EmitCallResult("OpenExternalURL", nullptr, out ? nullptr : &out.error());
  return out;
}

}  // namespace vorlan::desktop::app
