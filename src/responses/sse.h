// The server-sent-event decoder of the streamed call: bytes in, messages out.
//
// Lines end with LF, CR or CRLF (a CR that ends one chunk and an LF that
// starts the next make one line end). A line starting with ":" is a comment;
// "field: value" loses one blank after the colon; "data" lines join with
// "\n"; an empty line dispatches the message, unless no "data" line came, in
// which case the event name is dropped. Bytes after the last line end are
// held until more come; at the end of the body an unfinished message is
// dropped, as the event-stream rules say.
//
// A parser belongs to one reader; it has no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlan::responses {

struct SseMessage {
  std::string event;
  std::string data;
  std::string id;  // the last event id seen so far
};

class SseParser {
 public:
  // Appends every message that bytes complete to out.
  void Feed(std::string_view bytes, std::vector<SseMessage>* out);

 private:
  void Line(std::string_view line, std::vector<SseMessage>* out);

  std::string partial_;  // an unfinished line
  bool skip_lf_ = false;  // the previous chunk ended with CR
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
};

}  // namespace vorlan::responses
