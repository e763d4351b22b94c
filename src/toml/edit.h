// Changes to a TOML document that a person keeps by hand: the text is edited
// in place, so every byte an edit does not name (comments, blank lines, the
// order of keys, quoting, number forms, the line ends) stays as it was.
//
// A document is compared as its leaves: each key path to the TOML text of
// its value, where arrays and inline tables are single leaves and a table a
// `[section]` can name is a leaf of its own when anything stands below it
// (an empty table counts as no table). Changes turns two such documents
// into edits; EditText applies them to a text and Apply to a tree, so a
// caller can check that the edited text reads back as the edited tree
// before trusting it.
//
// Threads: pure functions over values the caller owns.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toml/toml.h"

namespace vorlan::toml {

// Keys from the top of the document down: {"projects", "/src/api", "name"}.
using KeyPath = std::vector<std::string>;

struct Edit {
  enum class Kind {
    kSet,     // the key's value becomes `value` (added when absent)
    kRemove,  // the key and everything below it go
  };
  Kind kind = Kind::kSet;
  KeyPath path;
  Value value = Value::Table();
};

// Each leaf of a table by path; sections with leaves below them map to
// "{section}".
std::map<KeyPath, std::string> Leaves(const Value& doc);

// The edits that make `current` agree with `after` wherever `after` differs
// from `before`; keys where before and after agree are not touched, nor
// keys where current already holds after's value. Parents come before their
// children, and a removed table is one edit.
std::vector<Edit> Changes(const Value& before, const Value& after, const Value& current);

// The tree with the edits made.
void Apply(Value& doc, const std::vector<Edit>& edits);

// The text with the edits made, every other byte kept. New keys go after
// the last key of their table (with its indentation and dotted prefix),
// else right under the table's header, else into a new section at the end;
// a removed key takes its whole line (its own comment too), a removed table
// its header and body. Fails, and nothing should be written from it, when
// the text does not scan as TOML or an edit has no place a person would
// expect: a key inside an inline table or an array of tables.
base::Result<std::string> EditText(std::string_view text, const std::vector<Edit>& edits);

}  // namespace vorlan::toml
