#include "tools/visualizer/visualizer.h"

#include <gtest/gtest.h>

namespace vorlan::tools::visualizer {
namespace {

TEST(ShowWidget, RefusesBlankOrNonStringHTML) {
  auto tool = New();
  for (const Json& args :
       {Json::object(), Json{{"html", " \n\t"}}, Json{{"html", 42}}, Json{{"html", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    auto r = tool->Exec("show_widget", args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "html argument is required and must not be empty");
  }
  auto ok = tool->Exec("show_widget", Json{{"html", "<div>hi</div>"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, Json("Widget rendered successfully."));
  EXPECT_EQ(tool->Exec("show_other", Json::object()).error().Message(), "unknown tool: show_other");

  // The description names every allowed script host.
  const std::string description = tool->Definitions().at(0).description;
  ASSERT_EQ(ScriptCDNHosts().size(), 4u);
  for (const std::string& host : ScriptCDNHosts())
    EXPECT_NE(description.find(host), std::string::npos) << host;
}

}  // namespace
}  // namespace vorlan::tools::visualizer
