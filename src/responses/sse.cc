/*
 * Turns a byte stream cut at arbitrary places into lines, and folds those lines into messages.
 * Feed finds line ends and carries an unfinished line over in partial_; Line gathers fields until
 * an empty line dispatches them. State lives on between calls, so chunks must arrive in stream
 * order at the same parser.
 */
#include "responses/sse.h"

namespace vorlan::responses {

void SseParser::Feed(std::string_view bytes, std::vector<SseMessage>* out) {
  size_t i = 0;
  // An empty chunk leaves the flag set, so "\r", "", "\n" still makes one line end.
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes[0] == '\n') i = 1;
  }
  while (i < bytes.size()) {
    // A plain scan: find_first_of calls a search of its two-byte set for
    // every byte, which a megabyte-long data line pays a million times.
    size_t end = i;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    if (end == bytes.size()) {
      partial_.append(bytes.substr(i));
      return;
    }
    if (partial_.empty()) {
      Line(bytes.substr(i, end - i), out);
    } else {
      partial_.append(bytes.substr(i, end - i));
      std::string line = std::move(partial_);
      partial_.clear();
      Line(line, out);
    }
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i < bytes.size()) {
        if (bytes[i] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
  }
}

void SseParser::Line(std::string_view line, std::vector<SseMessage>* out) {
  if (line.empty()) {
    if (has_data_) {
      // The id is copied, not moved, because later messages without an id line carry it too.
      out->push_back(SseMessage{std::move(event_), std::move(data_), last_id_});
    }
    event_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (line[0] == ':') return;
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests has_data_, not data_.empty(): two empty data lines must give "\n".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  }
}

}  // namespace vorlan::responses
