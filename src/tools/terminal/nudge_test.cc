// The nudge texts and their XML escaping.
#include "tools/terminal/nudge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlan::tools::terminal {
namespace {

using ::testing::HasSubstr;

// Pins the escaper byte for byte, through both entry points, since attributes and text must come
// out alike.
TEST(NudgeTest, XMLEscaping) {
  struct Case {
    // The last five inputs separate the replacement paths. Escape is valid ASCII but outside XML's
    // range; 0xFF can't be decoded; the cut check mark loses two bytes and yields two
    // replacements; U+FFFE decodes well and yields just one; a real U+FFFD comes through as
    // itself.
    std::string in, want;
  } cases[] = {
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"\t1\r\n2\n", "&#x9;1&#xD;&#xA;2&#xA;"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"esc\x1b[", "esc\xEF\xBF\xBD["},
      {"bad\xFF byte", "bad\xEF\xBF\xBD byte"},
      {"cut\xE2\x9C", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nonchar\xEF\xBF\xBE", "nonchar\xEF\xBF\xBD"},
      {"ok\xEF\xBF\xBD", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xmlEscapeText(c.in), c.want) << c.in;
    EXPECT_EQ(xmlEscapeAttr(c.in), c.want) << c.in;
  }
}

// Three outputs take the three ways through the element: coloured text, blank text and text too
// long to show whole.
TEST(NudgeTest, ShellElementStripsEscapesAndKeepsOneLine) {
  // The colour codes go but the carriage return stays, as &#xD;. Newlines of the output become
  // references, so the body fills one line and the only real line breaks are those around it.
  EXPECT_EQ(buildShellNudgeXML("term_1", "echo \"a&b\" > f", "\x1b[31mred\x1b[0m <x>\r\nnext\n"),
            "<Shell session=\"term_1\" exec=\"echo &#34;a&amp;b&#34; &gt; f\">\n"
            "red &lt;x&gt;&#xD;&#xA;next&#xA;\n</Shell>");
  // Spaces, a line break and a colour reset: blank only once the reset has been stripped.
  EXPECT_EQ(buildShellNudgeXML("term_1", "sleep 9", " \r\n\x1b[0m"),
            "<Shell session=\"term_1\" exec=\"sleep 9\">\n(no output yet)\n</Shell>");
  // 8292 bytes in all: the 100 leading a's are dropped and the 8192 b's just fit. The marker line
  // put ahead of them is part of the tail, so its newline is escaped too.
  std::string big = std::string(100, 'a') + std::string(8192, 'b');
  EXPECT_EQ(buildShellNudgeXML("t", "c", big),
            "<Shell session=\"t\" exec=\"c\">\n[showing last output chunk]&#xA;" +
                std::string(8192, 'b') + "\n</Shell>");
}

// Compares the whole message, so any rewording in nudge.cc must be repeated here. The empty output
// also takes the placeholder through the nested element.
TEST(NudgeTest, StallNudgeText) {
  EXPECT_EQ(formatTerminalStallNudge("term_3", "sleep 30", ""),
            "The terminal output for session term_3 has not changed for 10 seconds.\n\n"
            "<Shell session=\"term_3\" exec=\"sleep 30\">\n(no output yet)\n</Shell>\n\n"
            "If this looks like a text prompt, use `shell_tty_input` on session term_3 to answer "
            "it. It writes directly to the TTY input stream, so you can send text, raw bytes, "
            "control characters, or Enter. If it is a full-screen or key-driven terminal UI, "
            "continue with the smart shell flow. If the legacy tmux interactive terminal tools "
            "are enabled for this run, you may instead terminate the session and retry with "
            "`start_interactive_terminal`.\n\n"
            "If this quiet period is expected and the command should continue running "
            "non-interactively, reply with a brief explanation and wait for it to terminate "
            "naturally.");
}

// Covers the two ends of the status: every detail filled in for a plain prompt, then none at all
// for a full-screen program.
TEST(NudgeTest, TTYInputNudgeText) {
  // The first field is the kind of wait. It isn't printed; it only selects the advice, and this
  // one gets no paragraph on richer keys.
  terminalWaitStatus prompt{"tty_input", "the process is blocked reading from tty stdin /dev/pts/4",
                            "sleeping (S)", "wait_woken", "/dev/pts/4"};
  // The bold codes around the prompt and its trailing space are expected back untouched, unlike in
  // the <Shell> element.
  EXPECT_EQ(formatTerminalTTYInputNudge("term_2", "read x", "\x1b[1mName?\x1b[0m ", prompt),
            "The terminal command in session term_2 appears to be waiting on TTY input.\n\n"
            "Command:\nread x\n\n"
            "Current output:\n```text\n\x1b[1mName?\x1b[0m \n```\n\n"
            "Detection details:\n"
            "Reason: the process is blocked reading from tty stdin /dev/pts/4\n"
            "Process state: sleeping (S)\nWait channel: wait_woken\nTTY stdin: /dev/pts/4\n\n"
            "Use `shell_tty_input` with session_id=\"term_2\" to write raw input bytes into the "
            "same TTY. You can send text, control characters, or other stdin payloads this way. "
            "Set send_enter=true to press Enter after the text. You can send just Enter with an "
            "empty input plus send_enter=true.");

  // With the four details empty the placeholder must stand in for the list, while the kind alone
  // still brings the extra advice.
  terminalWaitStatus ui{"tty_ui", "", "", "", ""};
  std::string text = formatTerminalTTYInputNudge("odd\"id", "less f", "", ui);
  EXPECT_THAT(text, HasSubstr("Current output:\n```text\n(no output yet)\n```"));
  EXPECT_THAT(text, HasSubstr("Detection details:\n(no low-level details available)\n\n"));
  // The quote inside the id must arrive escaped, or the session_id argument would seem to end
  // early.
  EXPECT_THAT(text, HasSubstr("session_id=\"odd\\\"id\" to write"));
  // Matching the end shows that the extra paragraph follows the general advice and that nothing
  // comes after it.
  EXPECT_THAT(text, ::testing::EndsWith(
                        "send_enter=true. If this session needs richer keys such as arrows, "
                        "Ctrl+C, or full-screen navigation, keep using the smart shell flow. If "
                        "the legacy tmux interactive terminal tools are enabled in this run, you "
                        "may instead switch to `start_interactive_terminal`."));
}

}  // namespace
}  // namespace vorlan::tools::terminal
