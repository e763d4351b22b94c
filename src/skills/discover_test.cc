/*
 * Checks skill discovery, SKILL.md parsing, the config switches, display metadata, index text and
 * sort order. The fixture points the home variables into a test tree; a test then writes skills,
 * links and configuration there and calls Discover on a start folder. The files must be in place
 * before that call, since Discover reads them from disk. The tests outside the fixture work on
 * text or on Skill values built in memory and need no tree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentfs/agentfs.h"
#include "skills/skills.h"
#include "skills/test_tree.h"
#include "testing/ignore_fixture.h"

namespace vorlan::skills {
namespace {

using testing::TestTree;

// Reduces a result to its names in order, so one comparison checks which skills were found, in
// what order, and that no extra one came along.
std::vector<std::string> namesOf(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.Name);
  return out;
}

// HOME and VORLAN_HOME inside the tree, and a repository marked topmost.
class DiscoverT : public ::testing::Test {
 protected:
  // Marks repo as topmost, so a test that starts under repo gets a repository search, while one
  // that starts in plain has only the user root.
  DiscoverT()
      : env_({"HOME=" + tree_.Path("home"), "VORLAN_HOME=" + tree_.Path("vhome")}) {
    tree_.Write("repo/.vorlan.toml", "is_topmost_config = true\n");
  }
  std::string userRoot() const { return tree_.Path("vhome/skills"); }

  // Declared before env_ because members are built in this order and the values given to env_ come
  // from this tree's paths.
  TestTree tree_;
  vorlan::testing::ScopedEnv env_;
};

// Starts in repo/sub0 yet expects d0 from repo itself, so the search begins at the topmost folder
// and not at the start folder. Repository roots come before the user root.
TEST_F(DiscoverT, RootsComeInOrderAndTheWalkStopsThreeLevelsDown) {
  tree_.Skill(agentfs::ProjectDir(tree_.Path("repo")) + "/skills/proj", "proj", "project data");
  tree_.Skill("repo/.vorlan/skills/vor", "vor", "config folder");
  std::string deep = "repo";
  // Puts d0 in repo, d1 in repo/sub0 and so on down to d4 in repo/sub0/sub1/sub2/sub3. That last
  // folder is four levels below repo, one past the limit, so d4 must be missing from the result.
  for (int depth = 0; depth <= 4; ++depth) {
    tree_.Skill(deep + "/.agents/skills/d" + std::to_string(depth), "d" + std::to_string(depth),
                "depth " + std::to_string(depth));
    deep += "/sub" + std::to_string(depth);
  }
  // These three must stay out: two lie in folders the walk skips, and the third can be reached
  // from repo only through a linked folder, which the walk does not enter.
  tree_.Skill("repo/node_modules/.agents/skills/nm", "nm", "in node_modules");
  tree_.Skill("repo/.git/.agents/skills/git", "git", "in .git");
  tree_.Skill("outside/.agents/skills/behindlink", "behindlink", "behind a linked folder");
  tree_.Link(tree_.Path("outside"), "repo/linked");
  tree_.Skill("vhome/skills/mine", "mine", "user skill");

  DiscoveryResult found = Discover(tree_.Path("repo/sub0"));
  EXPECT_EQ(namesOf(found.Skills),
            (std::vector<std::string>{"proj", "vor", "d0", "d1", "d2", "d3", "mine"}));
  EXPECT_TRUE(found.Diagnostics.empty());
  ASSERT_EQ(found.Skills.size(), 7u);
  EXPECT_EQ(found.Skills[2].Scope, "REPO");
  EXPECT_EQ(found.Skills[2].Dir, tree_.Path("repo/.agents/skills/d0"));
  EXPECT_EQ(found.Skills[2].SkillMDPath, tree_.Path("repo/.agents/skills/d0/SKILL.md"));
  EXPECT_EQ(found.Skills[6].Scope, "USER");
}

TEST_F(DiscoverT, WithoutATopmostConfigurationOnlyTheUserRootCounts) {
  tree_.Skill("plain/.agents/skills/local", "local", "not searched");
  tree_.Skill("vhome/skills/mine", "mine", "user skill");
  EXPECT_EQ(namesOf(Discover(tree_.Path("plain")).Skills), std::vector<std::string>{"mine"});
}

// A link placed directly in a skills root is followed, unlike a linked folder met on the walk
// through a repository. The name comes from the target's SKILL.md, so linked is expected and not
// alias.
TEST_F(DiscoverT, ALinkedSkillFolderIsFoundAtItsTarget) {
  tree_.Skill("elsewhere/real", "linked", "through a link");
  tree_.Link(tree_.Path("elsewhere/real"), "vhome/skills/alias");
  // None of these four yields a skill or a diagnostic: a link to nothing, a dot folder, a plain
  // file and a folder without SKILL.md.
  tree_.Link(tree_.Path("missing"), "vhome/skills/broken");
  tree_.Skill("vhome/skills/.hidden", "hidden", "skipped");
  tree_.Write("vhome/skills/afile", "not a folder");
  tree_.Mkdir("vhome/skills/nofile");
  DiscoveryResult found = Discover(tree_.Path("plain"));
  ASSERT_EQ(namesOf(found.Skills), std::vector<std::string>{"linked"});
  EXPECT_EQ(found.Skills[0].Dir, tree_.Path("elsewhere/real"));
  EXPECT_TRUE(found.Diagnostics.empty());
}

// Each case expects either one skill and no diagnostic, or no skill and one diagnostic that names
// the file. Four dashes, or text after the three, do not open the front matter, but a byte order
// mark before them is accepted. Unquoted 123 and true are no names because YAML reads them as a
// number and a boolean.
TEST_F(DiscoverT, SkillFileProblemsBecomeDiagnostics) {
  struct Case {
    std::string content;
    std::string want_error;  // empty: the skill is found
  } cases[] = {
      {"\xEF\xBB\xBF---\nname: bom\ndescription: with a mark\n---\nbody", ""},
      {"----\nname: a\ndescription: b\n---\n", "missing YAML frontmatter"},
      {"--- x\nname: a\ndescription: b\n---\n", "missing YAML frontmatter"},
      {"no front matter", "missing YAML frontmatter"},
      {"---\nname: a", "missing YAML frontmatter"},
      {"---\nname: a\n", "frontmatter not terminated"},
      {"---\nname: a\ndescription: b\n", "frontmatter not terminated"},
      {"---\nname: 123\ndescription: b\n---\n", "missing frontmatter.name"},
      {"---\nname: true\ndescription: b\n---\n", "missing frontmatter.name"},
      {"---\nname: '123'\ndescription: quoted digits are text\n---\n", ""},
      {"---\nname: a\n---\n", "missing frontmatter.description"},
      {"---\nname: [a\ndescription: b\n---\n", "parse YAML frontmatter: "},
      {"---\n- a\n- b\n---\n", "parse YAML frontmatter: "},
      // Nesting deeper than the reader allows is an error, not a crash.
      {"---\nname: " + std::string(100000, '[') + "\ndescription: b\n---\n", "parse YAML frontmatter: "},
      {"---\nname: " + std::string(100, 'n') + "\ndescription: b\n---\n", ""},
      {"---\nname: " + std::string(101, 'n') + "\ndescription: b\n---\n",
       "frontmatter.name exceeds 100 characters"},
      {"---\nname: wide\ndescription: " + [] {
         // Each character takes 3 bytes, so 200 of them make 600. The expected error shows that
         // the limit of 500 counts bytes.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xe7\x95\x8c";  // 界
         return s;
       }() + "\n---\n",
       "frontmatter.description exceeds 500 characters"},
      {"---\nname: lines\ndescription: |\n  one\n  two\n---\n",
       "frontmatter.description must be single-line"},
  };
  for (const Case& c : cases) {
    // Cut to 40 bytes, so the case with 100000 brackets does not flood a failure message.
    SCOPED_TRACE(c.content.substr(0, 40));
    // A new tree and home for each case leave no earlier SKILL.md behind that would change the
    // counts.
    TestTree tree;
    vorlan::testing::ScopedEnv env({"VORLAN_HOME=" + tree.Root()});
    tree.Write("skills/s/SKILL.md", c.content);
    DiscoveryResult found = Discover(tree.Path("plain"));
    if (c.want_error.empty()) {
      EXPECT_EQ(found.Skills.size(), 1u);
      EXPECT_TRUE(found.Diagnostics.empty());
      continue;
    }
    EXPECT_TRUE(found.Skills.empty());
    ASSERT_EQ(found.Diagnostics.size(), 1u);
    EXPECT_EQ(found.Diagnostics[0].Path, tree.Path("skills/s/SKILL.md"));
    // Compares only the start, because a YAML error goes on with the parser's own wording.
    EXPECT_TRUE(found.Diagnostics[0].Err.Message().starts_with(c.want_error))
        << found.Diagnostics[0].Err.Message();
  }
}

// Values are trimmed, so the padded name becomes pad. The blank lines after the closing dashes go,
// while the one between the two steps stays.
TEST_F(DiscoverT, TheBodyFollowsTheFrontMatterWithoutLeadingNewlines) {
  auto parsed = ParseSkillMarkdown("---\nname:  pad  \ndescription: d\nextra: [1, 2]\n---\n\n\nStep 1\n\nStep 2\n");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Name, "pad");
  EXPECT_EQ(parsed->Body, "Step 1\n\nStep 2\n");
  EXPECT_EQ(parsed->Frontmatter["extra"], base::Json::array({"1", "2"}));
}

// Only the skill named on may remain. One is switched off by its own folder and viaLink by the
// folder its link points to, once with a trailing slash that cleaning removes. The relative path
// is compared as it stands and does not equal an absolute folder, so that switch has no effect.
TEST_F(DiscoverT, ConfigSwitchesHideSkillsByAbsolutePath) {
  tree_.Skill("vhome/skills/off", "off", "switched off");
  tree_.Skill("vhome/skills/on", "on", "listed relative, stays");
  tree_.Skill("elsewhere/target", "viaLink", "switched off by its target");
  tree_.Link(tree_.Path("elsewhere/target"), "vhome/skills/link");
  // The first line of the second configuration is not valid TOML, so its switches go through
  // ParseSkillConfigFallback.
  struct Case {
    const char* name;
    std::string config;
  } cases[] = {
      {"toml",
       "[[skills.config]]\npath = \"" + userRoot() + "/off\"\nenabled = false\n"
       "[[skills.config]]\npath = \"vhome/skills/on\"\nenabled = false\n"
       "[[skills.config]]\npath = \"" + tree_.Path("elsewhere/target") + "/\"\nenabled = false\n"},
      {"invalid toml, line fallback",
       "this is = = not toml\n[[skills.config]]\npath = \"" + userRoot() + "/off\"\nenabled = false\n"
       "[[skills.config]]\npath = \"" + tree_.Path("elsewhere/target") + "\"\nenabled = false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the file of the previous case, so each round is decided by its own switches alone.
    tree_.Write("vhome/config.toml", c.config);
    EXPECT_EQ(namesOf(Discover(tree_.Path("plain")).Skills), std::vector<std::string>{"on"});
  }
}

// Pairs before the first section header are ignored, as is a path without quotes. TRUE is not
// taken as a boolean, so /a gets its value from the line after it.
TEST(SkillConfigFallbackTest, ReadsQuotedPathsAndExactBooleans) {
  auto e = ParseSkillConfigFallback(
      "# comment\npath = \"/before/section\"\nenabled = false\n"
      "[[skills.config]]\npath = /unquoted\nenabled = false\n"
      "[[skills.config]]\npath = \"/a\"\nenabled = TRUE\nenabled = true\n"
      "[other]\n[[skills.config]]\npath = \"/b/../c\"\nenabled = false\n");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->EnabledFor("/a", "/a"));
  // The stored /b/../c is cleaned to /c and the blanks around the argument are trimmed, so the two
  // meet.
  EXPECT_FALSE(e->EnabledFor(" /c ", "/x"));
  // Enabled because nothing was stored for it; a path without an entry counts as on.
  EXPECT_TRUE(e->EnabledFor("/before/section", "/before/section"));
  // A path without a boolean stores nothing, and a result without entries is nullopt. In the next
  // check a line of 70000 characters exceeds the limit of 65536, so reading stops before enabled
  // is seen.
  EXPECT_FALSE(ParseSkillConfigFallback("[[skills.config]]\npath = \"/a\"\n"));
  EXPECT_FALSE(ParseSkillConfigFallback("[[skills.config]]\npath = \"/a\"\n" +
                                        std::string(70000, '#') + "\nenabled = false\n"));
}

// A display name or a tool keeps the metadata, while a short description and an icon alone do not.
// Broken YAML costs a skill its metadata but not its place in the result.
TEST_F(DiscoverT, DisplayMetadataIsKeptOnlyWhenItSaysSomething) {
  tree_.Skill("vhome/skills/a", "a", "named");
  tree_.Write("vhome/skills/a/agents/openai.yaml", "interface:\n  display_name: Alpha\n  brand_color: 12\n");
  tree_.Skill("vhome/skills/b", "b", "icons only");
  tree_.Write("vhome/skills/b/agents/openai.yaml", "interface:\n  short_description: x\n  icon_small: i.png\n");
  tree_.Skill("vhome/skills/c", "c", "tools");
  tree_.Write("vhome/skills/c/agents/openai.yaml",
              "dependencies:\n  tools:\n    - type: mcp\n      value: github\n      url: https://x\n");
  tree_.Skill("vhome/skills/d", "d", "broken yaml");
  tree_.Write("vhome/skills/d/agents/openai.yaml", "interface: [\n");
  DiscoveryResult found = Discover(tree_.Path("plain"));
  ASSERT_EQ(found.Skills.size(), 4u);
  ASSERT_TRUE(found.Skills[0].UI);
  EXPECT_EQ(found.Skills[0].UI->Interface.DisplayName, "Alpha");
  // An unquoted number is accepted here and kept as text.
  EXPECT_EQ(found.Skills[0].UI->Interface.BrandColor, "12");
  EXPECT_FALSE(found.Skills[1].UI);
  ASSERT_TRUE(found.Skills[2].UI);
  ASSERT_EQ(found.Skills[2].UI->Dependencies.Tools.size(), 1u);
  EXPECT_EQ(found.Skills[2].UI->Dependencies.Tools[0].Value, "github");
  EXPECT_FALSE(found.Skills[3].UI);
}

// The braces fill Skill by position, so this list must follow the order of its fields.
Skill skillNamed(std::string name, std::string scope = "USER", std::string dir = "/s") {
  return {std::move(name), "does things", std::move(dir), "", std::move(scope), {}};
}

// A limit of 0 means the default, which is 50 entries here, so 60 skills end with s49 and a line
// for the other 10.
TEST(FormatIndexTest, LimitsOnEntriesAndBytes) {
  std::vector<Skill> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(skillNamed(fmt::format("s{:02}", i)));
  std::string index = FormatIndex(sixty, 0, 100000);
  EXPECT_TRUE(index.starts_with(
      "Available skills (invoke by including $<skill-name> in your prompt):\n"
      "- $s00 \u2014 does things (USER: /s)\n"));
  EXPECT_TRUE(index.ends_with("- $s49 \u2014 does things (USER: /s)\n- (and 10 more)"));
  std::vector<Skill> fifty(sixty.begin(), sixty.begin() + 50);
  std::string full = FormatIndex(fifty, 0, 100000);
  // A heading and 50 entries make 51 lines, so 50 newlines mean that the text does not end with
  // one.
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 50);
  EXPECT_EQ(full.find("more)"), std::string::npos);
  // The heading with its newline takes 69 bytes and the first entry 33 more. That makes 102, which
  // exceeds 80, so no entry fits.
  EXPECT_EQ(FormatIndex(sixty, 0, 80),
            "Available skills (invoke by including $<skill-name> in your prompt):\n"
            "- (skills list truncated)");
  EXPECT_EQ(FormatIndex({}, 0, 0), "");
  // The default byte budget is 4000.
  std::string defaults = FormatIndex(sixty, 0, 0);
  EXPECT_LE(defaults.size(), 4000u + 30u);
}

// Scope decides first, so z from the repository precedes both skills named a. Those two share
// scope and name, and their folders /3 and /9 settle the order.
TEST(SortedTest, RepositorySkillsFirstThenNameThenFolder) {
  DiscoveryResult r;
  r.Skills = {skillNamed("b", "USER", "/1"), skillNamed("z", "REPO", "/2"),
              skillNamed("a", "USER", "/9"), skillNamed("a", "USER", "/3")};
  r.Sorted();
  std::vector<std::string> got;
  for (const Skill& s : r.Skills) got.push_back(s.Scope + ":" + s.Name + ":" + s.Dir);
  EXPECT_EQ(got, (std::vector<std::string>{"REPO:z:/2", "USER:a:/3", "USER:a:/9", "USER:b:/1"}));
}

}  // namespace
}  // namespace vorlan::skills
