// Test support (header only, linked into no library): a python3-jinja2
// process that renders batches of templates with the settings our engine
// copies, so tests can compare byte for byte. One process serves a whole
// test binary run; each batch is one JSON line out and one JSON line back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vorlan::jinja::testing {

// Debian's interpreter, where python3-jinja2 is installed; a python3 found
// on PATH may be another installation without it. It is also its own argv[0]:
// Python finds its prefix (and so its dist-packages) from argv[0], and a bare
// "python3" is looked up on PATH, where a pyenv interpreter may come first.
inline constexpr const char* kPython = "/usr/bin/python3";

inline constexpr const char* kOracleScript = R"PY(
import json, sys, time
from jinja2 import ChainableUndefined, Environment
from jinja2.exceptions import TemplateSyntaxError

env = Environment(autoescape=False, keep_trailing_newline=True, undefined=ChainableUndefined)

def render(case):
    try:
        return {"ok": env.from_string(case["t"]).render(case["v"] or {})}
    except TemplateSyntaxError as e:
        return {"err": "syntax", "class": type(e).__name__, "msg": str(e)}
    except RecursionError as e:
        return {"err": "syntax", "class": type(e).__name__, "msg": str(e)}
    except Exception as e:
        return {"err": "render", "class": type(e).__name__, "msg": str(e)}

for line in sys.stdin:
    req = json.loads(line)
    if "many" in req:
        m = req["many"]
        try:
            t = env.from_string(m["t"])
        except Exception as e:
            out = [render({"t": m["t"], "v": v}) for v in m["vars"]]
        else:
            out = []
            for v in m["vars"]:
                try:
                    out.append({"ok": t.render(v or {})})
                except Exception as e:
                    out.append({"err": "render", "class": type(e).__name__, "msg": str(e)})
    elif "bench" in req:
        b = req["bench"]
        n = b["n"]
        start = time.perf_counter()
        for _ in range(n):
            env.from_string(b["t"]).render(b["v"] or {})
        out = {"seconds_per_render": (time.perf_counter() - start) / n}
    else:
        out = [render(c) for c in req["cases"]]
    sys.stdout.write(json.dumps(out, ensure_ascii=True) + "\n")
    sys.stdout.flush()
)PY";

struct OracleResult {
  bool ok = false;
  std::string text;        // the rendering when ok
  std::string error_kind;  // "syntax" or "render" when not ok
  std::string message;
};

class Oracle {
 public:
  // The process shared by the test binary, started on first use.
  static Oracle& Shared() {
    static Oracle oracle;
    return oracle;
  }

  bool Available() const { return pid_ > 0; }

  // Renders each (template, variables) pair; an empty vector when the
  // process is gone.
  std::vector<OracleResult> RenderBatch(
      const std::vector<std::pair<std::string, base::OrderedJson>>& cases) {
    base::OrderedJson req;
    req["cases"] = base::OrderedJson::array();
    for (const auto& [text, vars] : cases) req["cases"].push_back({{"t", text}, {"v", vars}});
    return Results(Exchange(req));
  }

 private:
  static std::vector<OracleResult> Results(const std::optional<base::OrderedJson>& reply) {
    std::vector<OracleResult> out;
    if (!reply || !reply->is_array()) return out;
    for (const auto& r : *reply) {
      OracleResult res;
      if (r.contains("ok")) {
        res.ok = true;
        res.text = r["ok"].get<std::string>();
      } else {
        res.error_kind = r.value("err", "");
        res.message = r.value("class", "") + ": " + r.value("msg", "");
      }
      out.push_back(std::move(res));
    }
    return out;
  }

 public:

  // One template, compiled once, rendered with each variables map.
  std::vector<OracleResult> RenderMany(const std::string& text, const std::vector<base::OrderedJson>& vars) {
    base::OrderedJson req;
    req["many"] = {{"t", text}, {"vars", base::OrderedJson::array()}};
    for (const auto& v : vars) req["many"]["vars"].push_back(v);
    return Results(Exchange(req));
  }

  OracleResult Render(const std::string& text, const base::OrderedJson& vars) {
    auto all = RenderBatch({{text, vars}});
    return all.empty() ? OracleResult{false, "", "gone", "oracle process is gone"} : all[0];
  }

  // Mean seconds of from_string(text).render(vars) over n runs, or nullopt.
  std::optional<double> TimeRender(const std::string& text, const base::OrderedJson& vars, int n) {
    base::OrderedJson req;
    req["bench"] = {{"t", text}, {"v", vars}, {"n", n}};
    auto reply = Exchange(req);
    if (!reply || !reply->is_object()) return std::nullopt;
    return (*reply)["seconds_per_render"].get<double>();
  }

  ~Oracle() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

 private:
  Oracle() {
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(kPython, kPython, "-I", "-c", kOracleScript, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      close(in[1]);
      close(out[0]);
      return;
    }
    pid_ = pid;
    to_ = in[1];
    from_ = out[0];
  }

  std::optional<base::OrderedJson> Exchange(const base::OrderedJson& req) {
    if (pid_ <= 0) return std::nullopt;
    std::string line = base::DumpJSON(req) + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n <= 0) return std::nullopt;
      done += static_cast<size_t>(n);
    }
    std::string reply;
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        break;
      }
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    auto parsed = base::ParseOrderedJSON(reply);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace vorlan::jinja::testing
