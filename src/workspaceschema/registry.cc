// Registration and lookups. The one file of the library that includes the
// generated header: referring to a generated type is what keeps the generated
// object in a program linked from the static library.
#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

#include "workspace/workspace.pb.h"
#include "workspaceschema/workspaceschema.h"

namespace vorlan::workspaceschema {
namespace {

struct Registry {
  const google::protobuf::FileDescriptor* file = nullptr;
  std::vector<EnumTable> enums;
};

Registry BuildRegistry() {
  Registry registry;
  // The first descriptor request builds the whole file from the bytes protoc
  // embedded, resolves the timestamp import against the file the runtime
  // registered, and adds every type to the generated pool.
  registry.file = tarnel::ResponseCode::descriptor()->file();
  for (int i = 0; i < registry.file->enum_type_count(); ++i) {
    const google::protobuf::EnumDescriptor* e = registry.file->enum_type(i);
    EnumTable table;
    table.full_name = e->full_name();
    for (int v = 0; v < e->value_count(); ++v) {
      table.names.emplace(e->value(v)->number(), e->value(v)->name());
      table.numbers.emplace(e->value(v)->name(), e->value(v)->number());
    }
    registry.enums.push_back(std::move(table));
  }
  return registry;
}

const Registry& TheRegistry() {
  static const Registry registry = BuildRegistry();
  return registry;
}

// "tarnel.X" stays, "X" becomes "tarnel.X".
std::string FullName(std::string_view name) {
  std::string prefix = std::string(kPackage) + ".";
  if (name.starts_with(prefix)) return std::string(name);
  return prefix + std::string(name);
}

}  // namespace

void EnsureRegistered() { (void)TheRegistry(); }

const google::protobuf::FileDescriptor* File() { return TheRegistry().file; }

const std::vector<EnumTable>& Enums() { return TheRegistry().enums; }

const EnumTable* FindEnum(std::string_view name) {
  const std::string full = FullName(name);
  for (const EnumTable& table : TheRegistry().enums) {
    if (table.full_name == full) return &table;
  }
  return nullptr;
}

std::string EnumValueName(std::string_view enum_name, int32_t number) {
  if (const EnumTable* table = FindEnum(enum_name)) {
    auto it = table->names.find(number);
    if (it != table->names.end()) return it->second;
  }
  return std::to_string(number);
}

base::Result<std::vector<int>> MessageIndexPath(std::string_view message_name) {
  const google::protobuf::Descriptor* message =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(FullName(message_name));
  if (message == nullptr || message->file() != File()) {
    return base::Fail("no message {} in {}", message_name, kFileName);
  }
  std::vector<int> path;
  for (const google::protobuf::Descriptor* d = message; d != nullptr; d = d->containing_type()) {
    path.insert(path.begin(), d->index());
  }
  return path;
}

}  // namespace vorlan::workspaceschema
