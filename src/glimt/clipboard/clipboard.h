// The system clipboard as the registry's clipboard provider: plain text is
// copied and pasted by running a clipboard program as a child process,
// wl-copy / wl-paste on Wayland desktops and xclip or xsel on X11 ones.
//
// The backend is chosen once, when the provider is made, from the
// environment and from which programs are on PATH (each program is resolved
// to its file then, so later changes of PATH are not seen). Children are
// started by argument vector (no shell) with base::ChildEnvironment() and
// killed when the call's context ends or kCommandLimit has passed: a paste
// whose selection owner went away mid-answer would otherwise wait forever.
//
// A copy runs its program in the foreground (xclip -quiet, xsel --nodetach,
// wl-copy --foreground) as the provider's own child, the holder: it serves
// the selection until another program takes it or the provider ends it. The
// provider keeps the latest holder and ends it when it is destroyed (the
// holder also dies with this process), so nothing it started outlives its
// owner. Copy returns once the paste program reads the copied text back,
// so a paste right after it sees the text; the old holder is ended then.
//
// Threads: the backend and the seams never change after construction;
// holderMu_ guards the holder. Calls from several threads run separate
// children; two copies at once each wait for their own text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "glimt/provider/provider.h"

namespace vorlan::glimt::clipboard {

inline constexpr std::chrono::seconds kCommandLimit{10};
// A copy's first bound on one paste that confirms it (see Copy).
inline constexpr std::chrono::milliseconds kConfirmAnswerLimit{500};

// One pair of programs. The paths are the files found on PATH when the
// backend was chosen; errors name the programs by copyName / pasteName.
struct commandBackend {
  std::string copyName;
  // The copy program in the foreground, holding the selection.
  std::vector<std::string> copyArgs;
  std::string pasteName;
  std::vector<std::string> pasteArgs;
  std::string copyPath;
  std::string pastePath;
};

// What runCommand does with the child's standard output.
enum class Output { Capture, Discard };

// Runs one command: (context, program file, program name for errors,
// arguments, standard input, output handling) -> standard output.
using commandExecutor = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& path, const std::string& name,
    const std::vector<std::string>& args, const std::string& input, Output output)>;

using Environment = std::map<std::string, std::string>;

// The process environment as a table: entries split at their first "=",
// entries without one skipped, a later entry of a name replacing an earlier.
Environment currentEnv();
Environment envFromEntries(const std::vector<std::string>& entries);
// The first of the candidates (Wayland, xclip, xsel on a Wayland desktop;
// xclip, xsel, Wayland otherwise) whose copy and paste programs are both
// executable files in a folder of env's PATH; nullopt when none is.
std::optional<commandBackend> selectBackend(const Environment& env);

// The system's executor. Fails with "clipboard command %q failed: %s: %w"
// (trimmed standard error) or "clipboard command %q failed: %w" when the
// program cannot start, exits non-zero or is killed; the context's error
// when it had ended before the start.
base::Result<std::string> runCommand(const base::Context& ctx, const std::string& path,
                                     const std::string& name, const std::vector<std::string>& args,
                                     const std::string& input, Output output);

// A running copy program that holds the selection. Destroying it ends the
// program (and what it started).
class Holding {
 public:
  virtual ~Holding() = default;
  // nullopt while the program runs; once it has ended, how: the error of a
  // failed start or run, or nothing for a clean exit.
  virtual std::optional<std::optional<base::Error>> Ended() = 0;
  // Waits up to d (or until ctx ends) for the program to end.
  virtual void WaitEnded(const base::Context& ctx, base::Duration d) = 0;
};

// Starts the holder: (program file, program name for errors, arguments, the
// text on its standard input).
using holderStarter = std::function<base::Result<std::unique_ptr<Holding>>(
    const std::string& path, const std::string& name, const std::vector<std::string>& args,
    const std::string& text)>;

// The system's holder: the program run through base::RunProcess on a thread
// of its own, standard output to the null device, standard error kept (up
// to 4 KiB) for the error of a holder that fails.
base::Result<std::unique_ptr<Holding>> startHolder(const std::string& path, const std::string& name,
                                                   const std::vector<std::string>& args,
                                                   const std::string& text);

// Matches (with Is) the error of every operation of a provider without a
// backend: "clipboard backend unavailable".
extern const base::Error kBackendUnavailable;

class SystemProvider final : public provider::ClipboardProvider {
 public:
  SystemProvider(std::optional<commandBackend> backend, commandExecutor exec,
                 holderStarter hold = &startHolder);
  ~SystemProvider() override;

  // Starts a holder with the text on its standard input and returns once a
  // paste reads the text back (within kCommandLimit); fails with "clipboard
  // command %q failed: ..." when the holder ends first or the text does not
  // show. A paste without an answer after kConfirmAnswerLimit is killed and
  // asked again, with twice the bound each time one is reached.
  base::Result<void> Copy(const base::Context& ctx, const std::string& text) override;
  // The paste program's standard output exactly as written.
  base::Result<std::string> Paste(const base::Context& ctx) override;
  // Paste's text is not empty.
  base::Result<bool> HasText(const base::Context& ctx) override;
  // Copy of the empty text; true on success.
  base::Result<bool> Clear(const base::Context& ctx) override;

  const std::optional<commandBackend>& Backend() const { return backend_; }

 private:
  const std::optional<commandBackend> backend_;
  const commandExecutor exec_;
  const holderStarter hold_;

  std::mutex holderMu_;
  std::unique_ptr<Holding> holder_;  // guarded by holderMu_
};

// Chooses the backend from the process environment; never fails (a missing
// backend shows when the provider is used).
std::shared_ptr<SystemProvider> NewSystemProvider();

}  // namespace vorlan::glimt::clipboard
