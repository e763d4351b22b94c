#include "ggrep/native/searcher.h"

#include <re2/re2.h>
#include <string.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>

namespace vorlan::ggrep::native {
namespace {

// Every byte of every searched file passes through here (line numbers), so
// it compares 16 bytes at a time: up to 255 rounds add into byte counters,
// which are then summed.
uint64_t CountNewlines(const char* p, const char* e) {
  uint64_t n = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (e - p >= 16) {
    const size_t rounds = std::min<size_t>(static_cast<size_t>(e - p) / 16, 255);
    __m128i counts = _mm_setzero_si128();
    for (size_t i = 0; i < rounds; i++, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, nl));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; p < e; p++) n += (*p == '\n');
  return n;
}

// A candidate set whose literals sit on nearly every line would only add a
// scan in front of RE2.
bool WorthScanningFor(const std::vector<std::string>& needles) {
  constexpr int kCommonest = 8;  // " \netaoin"
  const int floor = ByteCommonness(static_cast<unsigned char>(' ')) - kCommonest;
  for (const std::string& n : needles) {
    int rarest = 1 << 20;
    for (char c : n) rarest = std::min(rarest, ByteCommonness(static_cast<unsigned char>(c)));
    if (rarest > floor) return false;
  }
  return true;
}

}  // namespace

LineMatcher::~LineMatcher() = default;

base::Result<std::shared_ptr<const LineMatcher>> LineMatcher::Build(std::string_view pattern,
                                                                    bool literal, bool prefilter) {
  std::shared_ptr<LineMatcher> m(new LineMatcher());
  if (literal) {
    m->mode_ = Mode::kLiteral;
    m->empty_literal_ = pattern.empty();
    m->never_ = pattern.find('\n') != std::string_view::npos;
    if (!m->empty_literal_) m->needles_.push_back(MakeNeedle(std::string(pattern)));
    return std::shared_ptr<const LineMatcher>(std::move(m));
  }

  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(true);
  opts.set_max_mem(int64_t{256} << 20);
  {
    // Judged as written, so that the message quotes the pattern as given.
    RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!plain.ok()) return base::Fail("regex parse error: {}", plain.error());
  }
  // Multi-line, and never across a newline: a match found in a block of
  // lines always lies on one line.
  opts.set_never_nl(true);
  std::string multi = "(?m)";
  multi.append(pattern);
  m->re_ = std::make_unique<RE2>(multi, opts);
  if (!m->re_->ok()) return base::Fail("regex parse error: {}", m->re_->error());
  if (prefilter) {
    if (auto set = RequiredLiterals(pattern);
        set && (set->exact || WorthScanningFor(set->needles))) {
      m->mode_ = set->exact ? Mode::kLiteralSet : Mode::kCandidates;
      for (std::string& n : set->needles) m->needles_.push_back(MakeNeedle(std::move(n)));
    }
  }
  return std::shared_ptr<const LineMatcher>(std::move(m));
}

std::vector<std::string> LineMatcher::PrefilterLiterals() const {
  std::vector<std::string> out;
  if (mode_ != Mode::kCandidates && mode_ != Mode::kLiteralSet) return out;
  for (const Needle& n : needles_) out.push_back(n.text);
  return out;
}

size_t LineMatcher::NextLiteral(const char* data, size_t size, size_t from, Cursor& cursor) const {
  // A literal found at or after from stays valid for the rest of the block;
  // one found before it is looked for again from there.
  constexpr size_t kUnsearched = npos - 1;
  if (cursor.next.size() != needles_.size()) cursor.next.assign(needles_.size(), kUnsearched);
  size_t first = npos;
  for (size_t i = 0; i < needles_.size(); i++) {
    size_t& at = cursor.next[i];
    if (at == kUnsearched || (at != npos && at < from))
      at = FindLiteral(data, size, from, needles_[i]);
    first = std::min(first, at);
  }
  return first;
}

size_t LineMatcher::Find(const char* data, size_t size, size_t from, Cursor& cursor) const {
  if (from > size) return npos;
  switch (mode_) {
    case Mode::kRegex: {
      re2::StringPiece text(data, size);
      re2::StringPiece match;
      if (!re_->Match(text, from, size, RE2::UNANCHORED, &match, 1)) return npos;
      return static_cast<size_t>(match.data() - data);
    }
    case Mode::kLiteral:
      if (empty_literal_) return from;
      if (never_) return npos;
      return FindLiteral(data, size, from, needles_.front());
    case Mode::kLiteralSet:
      return NextLiteral(data, size, from, cursor);
    case Mode::kCandidates:
      break;
  }
  // Every match holds one of the literals, so only their lines can match.
  // RE2 sees the whole block around the line, as it would without the scan,
  // so anchors and word boundaries at the line's ends judge the same bytes.
  const re2::StringPiece text(data, size);
  while (from < size) {
    const size_t hit = NextLiteral(data, size, from, cursor);
    if (hit == npos) return npos;
    size_t ls = from;
    if (hit > from) {
      const void* prev = memrchr(data + from, '\n', hit - from);
      if (prev != nullptr) ls = static_cast<size_t>(static_cast<const char*>(prev) - data) + 1;
    }
    size_t le = size;
    const void* next = memchr(data + hit, '\n', size - hit);
    if (next != nullptr) le = static_cast<size_t>(static_cast<const char*>(next) - data) + 1;
    if (re_->Match(text, ls, le, RE2::UNANCHORED, nullptr, 0)) return ls;
    from = le;
  }
  return npos;
}

base::Result<void> FileSearcher::Search(int fd, const LineMatcher& matcher, const Sink& sink) {
  size_t len = 0;        // bytes held in buf_
  uint64_t line_no = 1;  // number of the line that starts at buf_[0]
  bool eof = false;
  while (!eof) {
    // Fill until the buffer holds at least one whole line or the file ends.
    size_t last_term = 0;  // just past the last newline in buf_, 0 for none
    for (;;) {
      if (len == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t n = ::read(fd, buf_.data() + len, buf_.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::FromErrno(errno, "read"));
      }
      if (n == 0) {
        eof = true;
        break;
      }
      const char* fresh = buf_.data() + len;
      if (memchr(fresh, '\0', static_cast<size_t>(n)) != nullptr) return base::Ok();
      const void* nl = memrchr(fresh, '\n', static_cast<size_t>(n));
      len += static_cast<size_t>(n);
      if (nl != nullptr) {
        last_term = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
        break;
      }
    }
    const size_t region = eof ? len : last_term;
    cursor_.Reset();
    const char* data = buf_.data();
    size_t pos = 0;      // always the start of a line
    size_t counted = 0;  // newlines before this offset are in line_no
    while (pos < region) {
      size_t m = matcher.Find(data, region, pos, cursor_);
      if (m == LineMatcher::npos) break;
      // A zero-width match just past the region's last newline belongs to a
      // line that is not here.
      if (m == region && data[region - 1] == '\n') break;
      size_t ls = pos;
      if (m > pos) {
        const void* prev = memrchr(data + pos, '\n', m - pos);
        if (prev != nullptr) ls = static_cast<size_t>(static_cast<const char*>(prev) - data) + 1;
      }
      size_t le = region;
      if (m < region) {
        const void* next = memchr(data + m, '\n', region - m);
        if (next != nullptr) le = static_cast<size_t>(static_cast<const char*>(next) - data) + 1;
      }
      line_no += CountNewlines(data + counted, data + ls);
      counted = ls;
      if (!sink(line_no, std::string_view(data + ls, le - ls))) return base::Ok();
      pos = le;
    }
    if (eof) break;
    line_no += CountNewlines(data + counted, data + region);
    memmove(buf_.data(), buf_.data() + region, len - region);
    len -= region;
  }
  return base::Ok();
}

}  // namespace vorlan::ggrep::native
