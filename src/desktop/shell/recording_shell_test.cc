#include "desktop/shell/recording_shell.h"

#include <gtest/gtest.h>

namespace vorlan::desktop::shell {
namespace {

TEST(RecordingShell, KeepsEventsLogsAndDialogsInOrder) {
  RecordingShell sh;
  sh.EmitEvent("a:b", base::Json{{"k", 1}});
  sh.Log(LogLevel::kWarning, "w");
  sh.SetDialogAnswer(std::string("/picked"));
  auto got = sh.OpenDirectoryDialog({"Pick", "/start", true});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "/picked");
  ASSERT_EQ(sh.Events().size(), 1u);
  EXPECT_EQ(sh.Events()[0].payload.dump(), R"({"k":1})");
  EXPECT_EQ(sh.Logs()[0].level, LogLevel::kWarning);
  EXPECT_EQ(sh.Dialogs()[0].start_folder, "/start");
}

}  // namespace
}  // namespace vorlan::desktop::shell
