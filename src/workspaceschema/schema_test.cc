// The registered schema as the process-wide pool shows it.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "workspaceschema/workspaceschema.h"

namespace vorlan::workspaceschema {
namespace {

namespace pb = google::protobuf;

// The pool that generated code registers in, shared by the whole process. The tests look types up
// here rather than through the library, to see what other code in the program would see.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// Takes the name within the package, with a dot for nested messages: "DockerConfig.LabelsEntry" is
// looked up as "tarnel.DockerConfig.LabelsEntry". An unknown name gives null, so tests that use
// the result directly rely on the message being there.
const pb::Descriptor* Message(const std::string& name) {
  return Pool().FindMessageTypeByName("tarnel." + name);
}

// Each test registers the schema first, so no test depends on another having run before it.
// Repeated calls do nothing.
class WorkspaceSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureRegistered(); }
};

TEST_F(WorkspaceSchemaTest, FileIsRegisteredWithEveryTypeByName) {
  const pb::FileDescriptor* file = Pool().FindFileByName("workspace/workspace.proto");
  ASSERT_NE(file, nullptr);
  // Compares pointers: the library must hand out the pool's own descriptor, not an equal copy.
  EXPECT_EQ(file, File());
  EXPECT_EQ(file->message_type_count(), 110);
  EXPECT_EQ(file->enum_type_count(), 8);
  // These counts are asserted rather than expected because the code below indexes element 0, which
  // must exist.
  ASSERT_EQ(file->service_count(), 1);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");

  const pb::ServiceDescriptor* service = Pool().FindServiceByName("tarnel.Workspace");
  ASSERT_EQ(service, file->service(0));
  ASSERT_EQ(service->method_count(), 59);
  std::vector<std::string> streaming;
  int answering_response_code = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    if (m->client_streaming() || m->server_streaming()) streaming.push_back(m->name());
    if (m->output_type()->full_name() == "tarnel.ResponseCode") ++answering_response_code;
  }
  // The names were collected in declaration order, so this checks the order as well as the set. A
  // method counts as streaming when either direction streams.
  EXPECT_EQ(streaming, (std::vector<std::string>{"TerminalExecStream", "TerminalStream",
                                                 "RemoteExecutionStream", "CliStream", "RunCI"}));
  EXPECT_EQ(answering_response_code, 23);

  // 110 top-level messages and 6 map entries, each under its full name.
  int messages = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* top = file->message_type(i);
    // The lookup must lead back to the same descriptor object, which also shows that no other type
    // in the pool holds this name.
    EXPECT_EQ(Pool().FindMessageTypeByName(top->full_name()), top);
    ++messages;
    for (int j = 0; j < top->nested_type_count(); ++j) {
      EXPECT_EQ(Pool().FindMessageTypeByName(top->nested_type(j)->full_name()), top->nested_type(j));
      ++messages;
    }
  }
  // Only one level of nesting is walked, which is enough here: 110 top-level messages plus 6
  // nested entries make 116. A new message or map field changes this total.
  EXPECT_EQ(messages, 116);
  for (int i = 0; i < file->enum_type_count(); ++i) {
    EXPECT_EQ(Pool().FindEnumTypeByName(file->enum_type(i)->full_name()), file->enum_type(i));
  }
  // Five values although the highest number is 5: the numbers are 0, 1, 2, 3 and 5, with 4
  // reserved.
  EXPECT_EQ(Pool().FindEnumTypeByName("tarnel.WorkspaceType")->value_count(), 5);
}

// A map field is compiled into a repeated field of a nested message, which holds the key and the
// value and carries the map_entry option. These entries occupy places in the nested index paths,
// so they matter to MessageIndexPath too.
TEST_F(WorkspaceSchemaTest, MapEntriesAreNestedAndMarked) {
  const std::vector<std::string> entries = {
      "DockerConfig.LabelsEntry", "WorkspaceInfoResponse.MetadataEntry",
      "UpdateOriginRequest.HeadersEntry", "InitRequest.HeadersEntry",
      "ReinitRequest.HeadersEntry", "RunCIRequest.EnvEntry"};
  for (const std::string& name : entries) {
    SCOPED_TRACE(name);
    const pb::Descriptor* entry = Message(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->options().map_entry());
    ASSERT_NE(entry->containing_type(), nullptr);
    // Each owner has just this one nested message, so the entry's index within it is 0.
    EXPECT_EQ(entry->containing_type()->nested_type_count(), 1);
    ASSERT_EQ(entry->field_count(), 2);
    EXPECT_EQ(entry->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(entry->map_value()->type(), pb::FieldDescriptor::TYPE_STRING);
  }
  // The mark belongs to the entry alone, not to the message that declares the map field.
  EXPECT_FALSE(Message("DockerConfig")->options().map_entry());
}

// Tells two kinds of unused number apart. A reserved number is recorded in the descriptor and
// protoc rejects a field that takes it; a plain gap leaves no trace beyond the missing field.
TEST_F(WorkspaceSchemaTest, ReservedNumbersAndPlainGaps) {
  // Reserved: the number is refused by the descriptor, and no field has it.
  EXPECT_TRUE(Message("DiffRequest")->IsReservedNumber(2));
  EXPECT_EQ(Message("DiffRequest")->FindFieldByNumber(2), nullptr);
  EXPECT_TRUE(Message("InitRequest")->IsReservedNumber(4));
  EXPECT_EQ(Message("InitRequest")->FindFieldByNumber(4), nullptr);
  const pb::EnumDescriptor* type = Pool().FindEnumTypeByName("tarnel.WorkspaceType");
  // Because 4 has no value here, EnumValueName falls back to the digits "4" for it.
  EXPECT_TRUE(type->IsReservedNumber(4));
  EXPECT_EQ(type->FindValueByNumber(4), nullptr);

  // Plain gaps: missing, not reserved.
  const pb::Descriptor* apply = Message("ApplyCodeChangeResponse");
  // field(i) goes by declaration index, not by number: indexes 0 and 1 hold numbers 1 and 3, so
  // number 2 is the gap.
  EXPECT_EQ(apply->field(0)->number(), 1);
  EXPECT_EQ(apply->field(1)->number(), 3);
  EXPECT_EQ(apply->reserved_range_count(), 0);
  const pb::Descriptor* origin = Message("UpdateOriginRequest");
  EXPECT_EQ(origin->field(0)->number(), 2);
  EXPECT_EQ(origin->reserved_range_count(), 0);
}

TEST_F(WorkspaceSchemaTest, FieldNamesAndOptions) {
  const pb::FieldDescriptor* patch_command = Message("PatchApplyRequest")->FindFieldByName("patch_command");
  ASSERT_NE(patch_command, nullptr);
  EXPECT_EQ(patch_command->json_name(), "patchCommand");
  EXPECT_TRUE(patch_command->has_optional_keyword());
  // A proto3 optional field sits in a synthetic oneof of its own, named after the field with a
  // leading underscore.
  EXPECT_EQ(patch_command->containing_oneof()->name(), "_patch_command");

  // Two messages have a field of this name and only one of them is deprecated, so the option must
  // be read from the right message.
  EXPECT_TRUE(Message("FilesPathResponse")->FindFieldByName("singleFile")->options().deprecated());
  EXPECT_FALSE(Message("KeywordResponse")->FindFieldByName("singleFile")->options().deprecated());
  // No file option at all: in particular no import path of other bindings.
  EXPECT_EQ(File()->options().ByteSizeLong(), 0u);
}

// The same number means different members in the two envelopes: 22 is move_file_request in the
// command but source_control_panel_response in the result. A reply's number therefore can't be
// derived from its request's.
TEST_F(WorkspaceSchemaTest, CommandLineOneofsNumberTheirMembersApart) {
  const pb::Descriptor* command = Message("CLICommand");
  const pb::Descriptor* result = Message("CLIResult");
  struct Case {
    const pb::Descriptor* message;
    std::string member;
    int number;
  };
  const std::vector<Case> cases = {
      {command, "source_control_panel_request", 21}, {command, "move_file_request", 22},
      {command, "discard_all_changes_request", 23},  {result, "cli_terminal_stream_output", 21},
      {result, "source_control_panel_response", 22}, {result, "move_file_response", 23},
      {result, "error_response", 24},                {result, "discard_all_changes_response", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const pb::FieldDescriptor* f = c.message->FindFieldByName(c.member);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    // Unlike containing_oneof, this skips synthetic oneofs, so the member must belong to a oneof
    // declared in the schema.
    EXPECT_EQ(f->real_containing_oneof()->name(), "payload");
  }
  EXPECT_EQ(command->FindOneofByName("payload")->field_count(), 22);
  EXPECT_EQ(result->FindOneofByName("payload")->field_count(), 24);
  EXPECT_EQ(Message("CLIStreamInboundMessage")->FindOneofByName("payload")->field_count(), 2);
}

TEST_F(WorkspaceSchemaTest, EnumTablesAndValueNames) {
  ASSERT_EQ(Enums().size(), 8u);
  // The index follows the declaration order of the enums in the file.
  EXPECT_EQ(Enums()[2].full_name, "tarnel.WorkspaceType");
  const EnumTable* type = FindEnum("WorkspaceType");
  // The short and the full name must give the same table, compared by address. The assertion also
  // passes if both are null, so the lookups below depend on the enum existing.
  ASSERT_EQ(type, FindEnum("tarnel.WorkspaceType"));
  EXPECT_EQ(type->names, (std::map<int32_t, std::string>{
                             {0, "TARNEL"}, {1, "FROSK"}, {2, "COMMAND_LINE"}, {3, "ORLEK"}, {5, "QUON"}}));
  EXPECT_EQ(type->numbers.at("QUON"), 5);
  EXPECT_EQ(FindEnum("Code")->numbers.at("NOT_APPLICABLE"), 4);
  // FindEnum puts the package in front, so this searches for "tarnel.Timestamp". The imported
  // Timestamp is a message of another package and never enters the tables.
  EXPECT_EQ(FindEnum("Timestamp"), nullptr);

  struct Case {
    std::string enum_name;
    int32_t number;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"WorkspaceType", 4, "4"},      // reserved, unnamed
      {"WorkspaceType", 5, "QUON"},
      {"tarnel.Code", 0, "OK"},
      {"PatchStatus", -1, "-1"},      // unknown
      {"CloneType", 2, "CLONE_BARE"},  // declared, used by nothing
      {"NoSuchEnum", 0, "0"},
  };
  for (const Case& c : cases) {
    // A missing number and a missing enum take the same way out, the decimal digits with their
    // sign: -1 gives "-1", and 0 in an unknown enum gives "0".
    EXPECT_EQ(EnumValueName(c.enum_name, c.number), c.want) << c.enum_name << " " << c.number;
  }
}

// The path is built from the message outwards, each owner's index inserted in front. For
// DockerConfig.LabelsEntry it starts as {0} and becomes {8, 0}. The last of the 110 top-level
// messages has index 109.
TEST_F(WorkspaceSchemaTest, MessageIndexPaths) {
  struct Case {
    std::string name;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"CopyOutDirToS3Request", {0}},
      {"tarnel.DockerConfig", {8}},
      {"DockerConfig.LabelsEntry", {8, 0}},
      {"tarnel.RunCIRequest.EnvEntry", {52, 0}},
      {"CheckBranchUniquenessResponse", {109}},
  };
  for (const Case& c : cases) {
    auto path = MessageIndexPath(c.name);
    ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().Message();
    EXPECT_EQ(*path, c.want) << c.name;
  }
  // A name outside the package gets the prefix like any other, so Timestamp is searched for as
  // "tarnel.google.protobuf.Timestamp" and not found. "Code" exists, but as an enum, which a
  // message lookup doesn't return.
  for (const char* unknown : {"NoSuchMessage", "google.protobuf.Timestamp", "Code", ""}) {
    auto path = MessageIndexPath(unknown);
    ASSERT_FALSE(path.has_value()) << unknown;
    // The error quotes the name as the caller wrote it, without the added prefix.
    EXPECT_EQ(path.error().Message(), std::string("no message ") + unknown + " in workspace/workspace.proto");
  }
}

}  // namespace
}  // namespace vorlan::workspaceschema
