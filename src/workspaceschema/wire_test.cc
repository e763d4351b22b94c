// Our serialised messages and schema bytes, read back by independent readers:
// the real protoc run as a child, and gzip's own format through zlib.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/child_env.h"
#include "workspace/workspace.pb.h"
#include "workspaceschema/workspaceschema.h"

namespace vorlan::workspaceschema {
namespace {

// The exit code stays -1 when the pipe or the spawn fails, or when the child is ended by a signal,
// so comparing with 0 covers these cases as well.
struct ProtocRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// A scratch file removed when the test ends.
class ScratchFile {
 public:
  // A failure leaves path_ empty instead of throwing, so a test must check path() before using the
  // file.
  explicit ScratchFile(const std::string& content) {
    // mkstemp replaces the X's in this string with the name it chose, so the buffer must be
    // writable and holds the real path afterwards.
    std::string templ = ::testing::TempDir() + "workspaceschema-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) return;
    // write may take fewer bytes than offered, so it is repeated from where it stopped. Empty
    // content skips the loop and leaves an empty file.
    for (size_t done = 0; done < content.size();) {
      ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n <= 0) {
        close(fd);
        unlink(templ.c_str());
        return;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
    // Set only once the whole content is written. The failure path above has already removed its
    // file, and the destructor then has nothing to do.
    path_ = templ;
  }
  ~ScratchFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // A copy would remove the same file a second time, possibly while the other object still needs
  // it.
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// protoc with our .proto folder as its import root, stdin from a file.
ProtocRun RunProtoc(std::vector<std::string> args, const std::string& stdin_path) {
  ProtocRun run;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child. Only the duplicates made below, on
  // descriptors 1 and 2, survive there, as dup2 does not carry the flag over.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The program must come first as argv[0], and the .proto name goes last. A decode call thus runs
  // as protoc, -I with the folder, --decode=tarnel.CLICommand, workspace/workspace.proto.
  args.insert(args.begin(), {WORKSPACESCHEMA_PROTOC, std::string("-I") + VORLAN_TEST_SOURCE_DIR});
  args.push_back("workspace/workspace.proto");
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so they are taken only after its last insertion;
  // a later one could move the strings and leave them dangling. The same holds for env below.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = base::ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading. Otherwise the pipe would never report end
  // of file and the loop below would not finish.
  close(out[1]);
  if (rc == 0) {
    char buf[4096];
    // The output is drained before waitpid: a child that fills the pipe blocks until someone
    // reads, and waiting for it first would hang both.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  } else {
    run.output = "spawn failed";
  }
  close(out[0]);
  return run;
}

// Returns the content only for one complete gzip stream with nothing after it; every failure gives
// an empty string.
std::string Gunzip(const std::string& in) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each round empties the buffer into out and offers it again. Truncated input ends the loop too,
  // as zlib then returns an error code for lack of progress.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buf);
    stream.avail_out = sizeof buf;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buf, sizeof buf - stream.avail_out);
  }
  // zlib reports the stream end only after the checksum and length in the gzip trailer match.
  // Input left over means extra bytes behind the stream.
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : std::string();
}

class WorkspaceWireTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureRegistered(); }
};

TEST_F(WorkspaceWireTest, ExplicitPresenceWritesZeroAndImplicitDoesNot) {
  tarnel::PushRequest push;
  EXPECT_FALSE(push.has_force());
  push.set_force(false);
  EXPECT_TRUE(push.has_force());
  // The tag is the field number times 8 plus the wire type: 3 * 8 + 0 = 0x18. The length 2 is
  // given because the literal contains a zero byte, at which a plain conversion would stop.
  EXPECT_EQ(push.SerializeAsString(), std::string("\x18\x00", 2));  // field 3, varint 0

  tarnel::SnapshotRequest snapshot;
  snapshot.set_suspendafter(false);
  snapshot.set_workspacesessionid("");
  // Without explicit presence, a field set to its default can't be told from one never set, so
  // neither is written.
  EXPECT_EQ(snapshot.SerializeAsString(), "");

  tarnel::CommitResponse commit;
  commit.set_sha("");
  // Tag 1 * 8 + 2 = 0x0a, for a length-delimited field, followed by length 0.
  EXPECT_EQ(commit.SerializeAsString(), std::string("\x0a\x00", 2));  // field 1, empty

  // Absent messages read as their zero values.
  tarnel::CommitRequest request;
  EXPECT_FALSE(request.has_committer());
  EXPECT_EQ(request.committer().name(), "");
  EXPECT_EQ(tarnel::ApplyCodeChangeResponse().correctedstatus(), tarnel::ADDED);
}

TEST_F(WorkspaceWireTest, ProtocDecodesOurCommandEnvelope) {
  tarnel::CLICommand command;
  command.set_requestid("r-1");
  tarnel::DiffRequest* diff = command.mutable_diff_request();
  diff->set_workspacesessionid("ws-7");
  diff->set_sourcesha("abc123");
  // This false and the empty currentsha are set on purpose: both fields have explicit presence, so
  // they must reach the wire and appear in protoc's text below.
  diff->set_includeuntracked(false);
  diff->set_currentsha("");
  EXPECT_EQ(command.payload_case(), tarnel::CLICommand::kDiffRequest);
  EXPECT_FALSE(command.has_checkout_request());
  // Reading an inactive oneof member returns the shared default instance and doesn't switch the
  // payload.
  EXPECT_EQ(&command.checkout_request(), &tarnel::CheckoutRequest::default_instance());

  ScratchFile bytes(command.SerializeAsString());
  ASSERT_FALSE(bytes.path().empty());
  ProtocRun run = RunProtoc({"--decode=tarnel.CLICommand"}, bytes.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The match is exact, and the output includes standard error, so even a warning from protoc
  // fails here.
  EXPECT_EQ(run.output,
            "requestId: \"r-1\"\n"
            "diff_request {\n"
            "  workspaceSessionId: \"ws-7\"\n"
            "  sourceSha: \"abc123\"\n"
            "  includeUntracked: false\n"
            "  currentSha: \"\"\n"
            "}\n");
}

TEST_F(WorkspaceWireTest, CompressedSchemaIsTheDescriptorProtocWrites) {
  const std::string& compressed = CompressedSchema();
  EXPECT_EQ(&compressed, &CompressedSchema());  // made once
  ASSERT_GE(compressed.size(), 10u);
  EXPECT_EQ(compressed.substr(0, 3), "\x1f\x8b\x08");  // gzip, deflate
  const std::string serialized = Gunzip(compressed);
  // Gunzip reports failure as an empty string, so this separates a broken stream from a wrong
  // schema.
  ASSERT_FALSE(serialized.empty());
  EXPECT_EQ(serialized, SerializedSchema());

  google::protobuf::FileDescriptorProto ours;
  ASSERT_TRUE(ours.ParseFromString(serialized));
  google::protobuf::FileDescriptorProto registered;
  File()->CopyTo(&registered);
  File()->CopyJsonNameTo(&registered);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ours, registered));

  // protoc's own descriptor of the .proto, JSON names included.
  ScratchFile out("");
  // This one is only protoc's empty standard input; the other gives protoc a unique path to write
  // to.
  ScratchFile empty("");
  ASSERT_FALSE(out.path().empty() || empty.path().empty());
  ProtocRun run = RunProtoc({"--descriptor_set_out=" + out.path()}, empty.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::ifstream in(out.path(), std::ios::binary);
  std::string set_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(set_bytes));
  // Without --include_imports protoc writes only the file named on its command line, so the
  // timestamp import is absent.
  ASSERT_EQ(set.file_size(), 1);
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  // The report target must be set before Compare, which fills it. Comparing parsed messages, not
  // bytes, leaves differences in encoding aside.
  differencer.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differencer.Compare(set.file(0), ours)) << diff;
}

}  // namespace
}  // namespace vorlan::workspaceschema
