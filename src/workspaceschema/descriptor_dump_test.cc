// The registered descriptor, dumped line by line, against a fixture written
// from the service's message and RPC tables independently of the .proto: a
// wrong number, name, type, label, presence, oneof, option or order in the
// .proto shows as a differing line.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "workspaceschema/workspaceschema.h"

namespace vorlan::workspaceschema {
namespace {

namespace pb = google::protobuf;

// "-" for no options, else "options={...}" in the runtime's short text form.
std::string DumpOptions(const pb::Message& options) {
  // The option messages hold explicit presence, so an option written out with its default value
  // still has bytes and is printed. Only an options message with nothing set gives the dash.
  if (options.ByteSizeLong() == 0) return "-";
  return "{" + options.ShortDebugString() + "}";
}

// Both ends are inclusive: (4, 4) gives "4" and (4, 6) gives "4-6". Callers convert ranges with an
// exclusive end first.
std::string DumpRange(int first, int last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// A scalar gives its keyword alone, such as "string". A message or enum field adds the full name
// of its type, as in "enum tarnel.WorkspaceType", so a field pointing at the wrong type shows up
// too.
std::string DumpFieldType(const pb::FieldDescriptor* field) {
  std::string type = field->type_name();
  if (field->message_type() != nullptr) type += " " + field->message_type()->full_name();
  if (field->enum_type() != nullptr) type += " " + field->enum_type()->full_name();
  return type;
}

// A repeated field, map fields included, has no presence to report and gets a dash. Message
// fields, oneof members and fields marked optional count as explicit.
std::string DumpPresence(const pb::FieldDescriptor* field) {
  if (field->is_repeated()) return "-";
  return field->has_presence() ? "explicit" : "implicit";
}

// Writes one message and then recurses into its nested messages. The path joins declaration
// indexes with dots, so DockerConfig.LabelsEntry, at {8, 0}, prints as "8.0"; each level indents
// by two more spaces.
void DumpMessage(const pb::Descriptor* message, const std::string& path, const std::string& indent,
                 std::ostringstream& out) {
  out << indent << "message " << path << " " << message->full_name()
      << " options=" << DumpOptions(message->options()) << "\n";
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* f = message->field(i);
    // This also returns the synthetic oneof that the compiler makes for a proto3 optional field,
    // so such a field prints an underscore name like "_patch_command" rather than a dash.
    const pb::OneofDescriptor* oneof = f->containing_oneof();
    out << indent << "  field " << f->number() << " " << f->name() << " json=" << f->json_name()
        << " type=" << DumpFieldType(f) << " label=" << (f->is_repeated() ? "repeated" : "optional")
        << " presence=" << DumpPresence(f) << " oneof=" << (oneof ? oneof->name() : "-")
        << " proto3_optional=" << (f->has_optional_keyword() ? "yes" : "no")
        << " options=" << DumpOptions(f->options()) << "\n";
  }
  for (int i = 0; i < message->reserved_range_count(); ++i) {
    const pb::Descriptor::ReservedRange* r = message->reserved_range(i);
    // The end of a message's reserved range is exclusive, hence the minus one: a reserved 2 is
    // stored as start 2, end 3 and prints as "2".
    out << indent << "  reserved " << DumpRange(r->start, r->end - 1) << "\n";
  }
  for (int i = 0; i < message->reserved_name_count(); ++i) {
    out << indent << "  reserved_name " << message->reserved_name(i) << "\n";
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    DumpMessage(message->nested_type(i), path + "." + std::to_string(i), indent + "  ", out);
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    out << indent << "  nested_enum " << message->enum_type(i)->full_name() << "\n";
  }
}

// The order of the sections and the declaration order inside them are part of the result, because
// the test compares line by position.
std::string DumpFile(const pb::FileDescriptor* file) {
  std::ostringstream out;
  out << "file " << file->name() << "\n";
  out << "syntax " << pb::FileDescriptor::SyntaxName(file->syntax()) << "\n";
  out << "package " << file->package() << "\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    out << "import " << file->dependency(i)->name() << "\n";
  }
  out << "options=" << DumpOptions(file->options()) << "\n";
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    out << "enum " << i << " " << e->full_name() << " options=" << DumpOptions(e->options()) << "\n";
    for (int v = 0; v < e->value_count(); ++v) {
      out << "  value " << e->value(v)->number() << " " << e->value(v)->name() << "\n";
    }
    for (int r = 0; r < e->reserved_range_count(); ++r) {
      // The end of an enum's reserved range is already inclusive, unlike a message's, so it is
      // passed on unchanged.
      out << "  reserved " << DumpRange(e->reserved_range(r)->start, e->reserved_range(r)->end) << "\n";
    }
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    DumpMessage(file->message_type(i), std::to_string(i), "", out);
  }
  for (int i = 0; i < file->service_count(); ++i) {
    const pb::ServiceDescriptor* service = file->service(i);
    out << "service " << i << " " << service->full_name() << "\n";
    for (int m = 0; m < service->method_count(); ++m) {
      const pb::MethodDescriptor* method = service->method(m);
      const char* streaming = method->client_streaming()
                                  ? (method->server_streaming() ? "both" : "request")
                                  : (method->server_streaming() ? "response" : "none");
      out << "  method " << m << " " << method->name() << " " << method->input_type()->full_name()
          << " " << method->output_type()->full_name() << " streaming=" << streaming << "\n";
    }
  }
  return out.str();
}

// The lines of text, without the fixture's "#" comment lines.
std::vector<std::string> Lines(const std::string& text) {
  // Blank lines are kept and count in the comparison. A missing newline at the end of the text
  // makes no difference.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) lines.push_back(line);
  }
  return lines;
}

TEST(WorkspaceDescriptorDump, MatchesTheServiceTables) {
  EnsureRegistered();
  std::ifstream in(std::string(VORLAN_TEST_SOURCE_DIR) + "/testdata/workspace_descriptor.txt");
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream want;
  want << in.rdbuf();
  const std::vector<std::string> want_lines = Lines(want.str());
  const std::vector<std::string> got_lines = Lines(DumpFile(File()));
  // Line by line, so a failure names the first differing line, not a 4000-line blob.
  for (size_t i = 0; i < std::min(want_lines.size(), got_lines.size()); ++i) {
    // Stops at the first mismatch, since one inserted line would shift all that follow. The number
    // counts lines after the "#" lines are dropped, so it can be lower than the line number in the
    // fixture file.
    ASSERT_EQ(got_lines[i], want_lines[i]) << "line " << i + 1;
  }
  // The loop covers only the shorter list; this catches a dump or fixture that matches so far but
  // has lines left over.
  EXPECT_EQ(got_lines.size(), want_lines.size());
}

}  // namespace
}  // namespace vorlan::workspaceschema
