// The message schema of the remote workspace service, "workspace/workspace.proto"
// (package tarnel), compiled into this library and registered in the protobuf
// runtime's process-wide pool, so that the file, every message, every enum and
// the service `Workspace` can be found by name. Nothing in the program builds,
// sends or serves these messages; the schema is a shared definition that is
// registered at start-up and otherwise idle.
//
// The generated `tarnel::` types stay out of this header: they are heavy to
// parse and their enum constants (`OK`, `ERROR`) collide with macros of other
// headers. Code that needs them includes "workspace/workspace.pb.h" from this
// package's generated folder in a .cc file of its own.
//
// Threads: EnsureRegistered builds everything once under a once-guard; it runs
// first in main, and every accessor below calls it, so all are safe from any
// thread and read immutable data afterwards. No thread is started.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace vorlan::workspaceschema {

inline constexpr std::string_view kFileName = "workspace/workspace.proto";
inline constexpr std::string_view kPackage = "tarnel";

// Builds the file descriptor (the generated object is linked in because this
// function refers to it; a static library would otherwise drop it, and the
// file would never reach the pool) and fills the enum tables. Later calls do
// nothing.
void EnsureRegistered();

// The registered file descriptor; never null.
const google::protobuf::FileDescriptor* File();

// One enum's two tables, as the bindings of other languages offer them.
struct EnumTable {
  std::string full_name;                   // "tarnel.WorkspaceType"
  std::map<int32_t, std::string> names;    // number -> name
  std::map<std::string, int32_t> numbers;  // name -> number
};

// The schema's 8 enums in declaration order.
const std::vector<EnumTable>& Enums();

// The enum named by its full name ("tarnel.WorkspaceType") or by its name
// within the package ("WorkspaceType"); null when the schema has none.
const EnumTable* FindEnum(std::string_view name);

// The name of a value: the declared name, or the number's decimal digits when
// it has none (a reserved or unknown number, or an enum the schema lacks).
std::string EnumValueName(std::string_view enum_name, int32_t number);

// The serialized FileDescriptorProto of the file (with every field's JSON
// name), made once.
const std::string& SerializedSchema();

// The gzip form of SerializedSchema(), compressed once on first request.
const std::string& CompressedSchema();

// Where a message sits in the file descriptor: {i} for the i-th top-level
// message, {i, j} for the j-th message nested in it (the map entries). The
// name is the full name ("tarnel.DockerConfig.LabelsEntry") or the name within
// the package ("DockerConfig.LabelsEntry").
base::Result<std::vector<int>> MessageIndexPath(std::string_view message_name);

}  // namespace vorlan::workspaceschema
