// The serialized schema and its gzip form, each made once.
#include <zlib.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "workspaceschema/workspaceschema.h"

namespace vorlan::workspaceschema {
namespace {

// zlib fails here only when it cannot allocate its state, which we treat as
// the allocator's own failure would be treated.
[[noreturn]] void GzipFailed(int code) {
  std::fprintf(stderr, "workspaceschema: gzip failed (zlib %d)\n", code);
  std::abort();
}

std::string Gzip(const std::string& in) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data
  // (modification time 0, so the output depends on the input only).
  int rc = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) GzipFailed(rc);
  std::string out(deflateBound(&stream, in.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole output, so one call finishes.
  rc = deflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) GzipFailed(rc);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

const std::string& SerializedSchema() {
  static const std::string serialized = [] {
    google::protobuf::FileDescriptorProto proto;
    File()->CopyTo(&proto);
    File()->CopyJsonNameTo(&proto);
    return proto.SerializeAsString();
  }();
  return serialized;
}

const std::string& CompressedSchema() {
  static const std::string compressed = Gzip(SerializedSchema());
  return compressed;
}

}  // namespace vorlan::workspaceschema
