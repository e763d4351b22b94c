// The files a user attaches to a message travel in its text, after the
// user's own words, so that the model reads which files they are. Whatever
// shows the message to a person (its bubble, the thread's title) takes the
// words and the files apart again. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlan::agent {

// text, then "Attached files:" and one "- <path>" line per file (a blank
// line between when text is not empty); text alone without files.
std::string WithAttachedFiles(std::string_view text, const std::vector<std::string>& paths);

struct AttachedText {
  std::string text;                // the user's own words
  std::vector<std::string> files;  // in the order attached
};

// The inverse of WithAttachedFiles: a message whose end is the list that
// form writes comes back as its words and its files; any other message is
// all words.
AttachedText SplitAttachedFiles(std::string_view message);

}  // namespace vorlan::agent
