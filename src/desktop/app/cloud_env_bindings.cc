// The environment operations as bound methods of the window shell, with
// positional arguments: texts, optional booleans, and a request record
// where the local API reads `request`.
#include <array>

#include "desktop/records/api_ops.h"
#include "desktop/app/bindings.h"
#include "desktop/records/bound_args.h"
#include "desktop/cloudenv/cloud_env.h"

namespace vorlan::desktop::app {
namespace {

// Fills the table through which the window calls the environment operations with a JSON array of
// arguments. Each entry reads its arguments from left to right, returns the first error before the
// operation is started, and otherwise calls app.Environments() and encodes the answer. Optional
// flags keep three states on the way: an absent or null argument stays unset, which the operation
// can tell from false.
base::Result<std::optional<bool>> envFlagArg(const base::Json& args, size_t i, const char* op) {
  if (!args.is_array() || args.size() <= i || args[i].is_null()) return std::optional<bool>();
  // Positions in messages count from 1: a text at index 2 of DeleteEnvironment gives
  // "DeleteEnvironment: argument 3 must be a boolean".
  if (!args[i].is_boolean()) return base::Fail("{}: argument {} must be a boolean", op, i + 1);
  return std::optional<bool>(args[i].get<bool>());
}

// Reads the texts of args 0..n-1 into out, or gives the first error.
template <size_t N>
base::Result<std::array<std::string, N>> envTexts(const base::Json& args, const char* op) {
  std::array<std::string, N> out;
  // N is fixed by the caller, so envTexts<2> reads indices 0 and 1 and leaves later positions to
  // envFlagArg or RecordArg.
  for (size_t i = 0; i < N; ++i) {
    auto t = TextArg(args, i, op);
    if (!t) return std::unexpected(t.error());
    out[i] = *t;
  }
  return out;
}

}  // namespace

// The entries capture app by reference, so the table must not be used after the App is gone.
// Assigning through the index replaces an entry already present under the same name. Each name
// appears as the key and again in the argument readers, where it labels errors; both have to be
// changed together.
void addEnvironmentBindings(App& app, std::map<std::string, BoundOperation>& t) {
  t["ListEnvironments"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<1>(a, "ListEnvironments");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().List((*v)[0]));
  };
  t["GetDefaultEnvironment"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<1>(a, "GetDefaultEnvironment");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().GetDefault((*v)[0]));
  };
  // The array keeps the order of the window's arguments, and both are plain texts, so swapping the
  // two indices would still compile and pass the checks.
  t["SetDefaultEnvironment"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<2>(a, "SetDefaultEnvironment");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().SetDefault((*v)[0], (*v)[1]));
  };
  t["GetEnvironmentDetails"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<2>(a, "GetEnvironmentDetails");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().GetDetails((*v)[0], (*v)[1]));
  };
  t["GetEnvironmentSizeConfig"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<2>(a, "GetEnvironmentSizeConfig");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().GetSizeConfig((*v)[0], (*v)[1]));
  };
  t["SaveEnvironmentSizeConfig"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<3>(a, "SaveEnvironmentSizeConfig");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().SaveSizeConfig((*v)[0], (*v)[1], (*v)[2]));
  };
  // Takes two texts and then two optional flags at indices 2 and 3. The arguments ["a", "b", true]
  // give a first flag of true and a second one left unset.
  t["DeleteEnvironment"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<2>(a, "DeleteEnvironment");
    if (!v) return std::unexpected(v.error());
    auto remote = envFlagArg(a, 2, "DeleteEnvironment");
    // This tests whether the argument could be read, not what it says: a readable false or an
    // unset flag passes. The dereference in the call below hands on the optional itself, so the
    // operation sees all three states.
    if (!remote) return std::unexpected(remote.error());
    auto local = envFlagArg(a, 3, "DeleteEnvironment");
    if (!local) return std::unexpected(local.error());
    return Encoded(app.Environments().Delete((*v)[0], (*v)[1], *remote, *local));
  };
  t["QueueEnvironmentBuild"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<1>(a, "QueueEnvironmentBuild");
    if (!v) return std::unexpected(v.error());
    // The request record sits at index 1, straight after the single text, and is parsed only once
    // that text has been accepted.
    auto req = RecordArg<EnvironmentBuildRequest>(a, 1, "QueueEnvironmentBuild");
    if (!req) return std::unexpected(req.error());
    return Encoded(app.Environments().QueueBuild((*v)[0], *req));
  };
  t["StartEnvironmentBuildLogs"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<2>(a, "StartEnvironmentBuildLogs");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().StartBuildLogs((*v)[0], (*v)[1]));
  };
  t["StopEnvironmentBuildLogs"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<1>(a, "StopEnvironmentBuildLogs");
    if (!v) return std::unexpected(v.error());
    // Stopping yields no value to encode, so only the error is passed on and a success is answered
    // with JSON null.
    if (auto r = app.Environments().StopBuildLogs((*v)[0]); !r) return std::unexpected(r.error());
    return base::OrderedJson(nullptr);
  };
  t["GetEnvironmentAutoGenerateContext"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<1>(a, "GetEnvironmentAutoGenerateContext");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().GetAutoGenerateContext((*v)[0]));
  };
  // All four arguments are texts, read and checked together before the operation starts, so a bad
  // last argument prevents the start just as a bad first one does.
  t["StartEnvironmentAutoGenerate"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<4>(a, "StartEnvironmentAutoGenerate");
    if (!v) return std::unexpected(v.error());
    return Encoded(app.Environments().StartAutoGenerate((*v)[0], (*v)[1], (*v)[2], (*v)[3]));
  };
  t["CommitAndBuildEnvironment"] = [&app](const base::Json& a) -> base::Result<base::OrderedJson> {
    auto v = envTexts<1>(a, "CommitAndBuildEnvironment");
    if (!v) return std::unexpected(v.error());
    // Follows the layout of QueueEnvironmentBuild, a text and then a record, but with a request
    // type of its own; the template argument decides which fields are read.
    auto req = RecordArg<EnvironmentCommitAndBuildRequest>(a, 1, "CommitAndBuildEnvironment");
    if (!req) return std::unexpected(req.error());
    return Encoded(app.Environments().CommitAndBuild((*v)[0], *req));
  };
}

}  // namespace vorlan::desktop::app
