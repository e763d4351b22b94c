#include "ggrep/native/searcher.h"

#include <re2/re2.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace vorlan::ggrep::native {
namespace {

// Bytes of source code and prose, commonest first. A literal is found by
// memchr on its least common byte, then checked whole.
constexpr std::string_view kCommonBytes =
    " \netaoinsrlcd_hu\tmp(f)g,;.=*/yb\"-v0kx1w>2<:{}#[]&+'3!4|8\\5679zjq%?@$^~`"
    "ETASNRIOLCDUMPFHGBYXKVWQZJ";

int Commonness(unsigned char c) {
  size_t at = kCommonBytes.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : static_cast<int>(kCommonBytes.size() - at);
}

// A plain loop over bytes that the compiler turns into vector code.
uint64_t CountNewlines(const char* p, const char* e) {
  uint64_t n = 0;
  for (; p < e; p++) n += (*p == '\n');
  return n;
}

}  // namespace

LineMatcher::~LineMatcher() = default;

base::Result<std::shared_ptr<const LineMatcher>> LineMatcher::Build(std::string_view pattern,
                                                                    bool literal) {
  std::shared_ptr<LineMatcher> m(new LineMatcher());
  m->literal_ = literal;
  if (literal) {
    m->needle_ = std::string(pattern);
    m->never_ = m->needle_.find('\n') != std::string::npos;
    int best = 1 << 30;
    for (size_t i = 0; i < m->needle_.size(); i++) {
      int c = Commonness(static_cast<unsigned char>(m->needle_[i]));
      if (c < best) {
        best = c;
        m->rare_at_ = i;
      }
    }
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
  return std::shared_ptr<const LineMatcher>(std::move(m));
}

size_t LineMatcher::Find(const char* data, size_t size, size_t from) const {
  if (from > size) return npos;
  if (!literal_) {
    re2::StringPiece text(data, size);
    re2::StringPiece match;
    if (!re_->Match(text, from, size, RE2::UNANCHORED, &match, 1)) return npos;
    return static_cast<size_t>(match.data() - data);
  }
  if (needle_.empty()) return from;
  if (never_) return npos;
  const size_t n = needle_.size();
  const char rare = needle_[rare_at_];
  const char* p = data + from + rare_at_;
  const char* end = data + size;
  while (p + (n - rare_at_) <= end) {
    const void* hit = memchr(p, rare, static_cast<size_t>(end - p) - (n - rare_at_) + 1);
    if (hit == nullptr) return npos;
    const char* start = static_cast<const char*>(hit) - rare_at_;
    if (memcmp(start, needle_.data(), n) == 0) return static_cast<size_t>(start - data);
    p = static_cast<const char*>(hit) + 1;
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
    const char* data = buf_.data();
    size_t pos = 0;      // always the start of a line
    size_t counted = 0;  // newlines before this offset are in line_no
    while (pos < region) {
      size_t m = matcher.Find(data, region, pos);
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
