/*
 * Checks reading of a Package record and the building of its step tree. Package reading is checked
 * for the timeout default of 60, the rules for a u64 timeout, the required fields and a fixed
 * six-element array form. build_steps_tree takes the steps, a task id and a lookup that returns
 * the last executed step for that task. The tree tests cover grouping by parent_id, which nodes
 * are marked skip when resuming, what happens to orphans, cycles and duplicate ids, and the
 * nesting limit.
 */
#include "model/package/package.h"

#include <gtest/gtest.h>

#include "json/rules.h"

namespace quarn::model::package {
namespace {

namespace json = quarn::json;

// Summarises a read as its timeout plus whether conditions were present, or as the error message,
// so one column covers both outcomes.
std::string package_error(std::string_view text) {
  const json::Document doc = json::Document::parse(text);
  auto r = Package::json_read(json::Val{&doc, 0}, json::Ctx{true, json::kNoPos});
  return r ? "timeout " + std::to_string(r->timeout) + (r->conditions ? " conditions" : "")
           : r.error().message;
}

TEST(PackageTest, Reading) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A null conditions reads as absent. Unlike a step's array form, the Package array needs all six
  // elements, in the order name, packageVersionId, steps, conditions, timeout, version. Four or
  // five elements fail with the struct length message, and seven fail with a different one.
  const Case cases[] = {
      {R"({"name":"n","packageVersionId":"p","steps":[],"version":"v"})", "timeout 60"},
      {R"({"name":"n","packageVersionId":"p","steps":[{}],"version":"v","timeout":0})",
       "timeout 0"},
      {R"({"name":"n","packageVersionId":"p","steps":[],"version":"v","conditions":null})",
       "timeout 60"},
      {R"({"name":"n","packageVersionId":"p","steps":[],"version":"v","conditions":{"conditions":[],"conj":"or"}})",
       "timeout 60 conditions"},
      {R"({"name":"n","packageVersionId":"p","steps":[],"version":"v","timeout":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","packageVersionId":"p","steps":[],"version":"v","timeout":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n","packageVersionId":"p","steps":[],"version":"v","timeout":"60"})",
       "invalid type: string \"60\", expected u64"},
      {R"({"name":"n","packageVersionId":"p","steps":[],"version":"v","timeout":null})",
       "invalid type: null, expected u64"},
      {R"({"name":"n","packageVersionId":"p","version":"v"})", "missing field `steps`"},
      {R"({"name":"n","packageVersionId":"p","steps":[]})", "missing field `version`"},
      {R"({"name":"n","packageVersionId":"p","steps":null,"version":"v"})",
       "invalid type: null, expected a sequence"},
      {R"(["n","p",[],null,15,"v"])", "timeout 15"},
      {R"(["n","p",[],null,15])", "invalid length 5, expected struct Package with 6 elements"},
      {R"(["n","p",[],null])", "invalid length 4, expected struct Package with 6 elements"},
      {R"(["n","p",[],null,15,"v",1])", "invalid length 7, expected 6 elements in sequence"},
      {R"(true)", "invalid type: boolean `true`, expected struct Package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(package_error(c.text), c.expected);
  }
}

// ---- steps tree ----

PackageStep step(std::string id, std::optional<std::string> parent = std::nullopt,
                 std::string title = "") {
  // Starts from the default step, so only id, parent and title vary between tree inputs.
  PackageStep s = PackageStep::default_step();
  s.id = std::move(id);
  s.parent_id = std::move(parent);
  s.title = std::move(title);
  return s;
}

// A compact picture of a tree: ids in order, "*" for skip, children in parentheses.
std::string shape(const StepNode& n) {
  std::string out;
  for (const auto& c : n.children) {
    if (!out.empty()) out += ' ';
    // A step without an id prints as '' so it stays visible in the picture.
    out += c.id().empty() ? "''" : std::string(c.id());
    if (c.skip) out += '*';
    if (!c.children.empty()) out += "(" + shape(c) + ")";
  }
  return out;
}

// Builds a lookup that ignores the task id it is given and always answers id.
Package::LastStepLookup last(std::optional<std::string> id) {
  return [id](const std::string&) { return id; };
}

// When a last step is given, every node up to and including it in the depth-first walk is marked
// skip, and so is the root. An id matching no step marks every node. Children are grouped under
// their parent wherever they appear in the list. Steps whose parent is missing or is themselves,
// or whose parents form a cycle, are left out of the tree.
TEST(StepsTreeTest, Shapes) {
  struct Case {
    const char* name;
    std::vector<PackageStep> steps;
    std::optional<std::string> last_step;
    std::string expected;  // shape, or the error text
    bool root_skip = false;
  };
  // In "nested resume" the walk is g, s1, s2, s3, so stopping at s1 skips g and s1 but runs s2 and
  // s3. In "child before parent" the top level follows first appearance, s3 then g. An empty
  // parent id counts as top level. A duplicate or empty top-level id fails with a "not found"
  // message rather than being merged or dropped.
  const Case cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"flat", {step("a"), step("b"), step("c")}, std::nullopt, "a b c"},
      {"resume after b", {step("a"), step("b"), step("c")}, "b", "a* b* c", true},
      {"unknown last step", {step("a"), step("b"), step("c")}, "x", "a* b* c*", true},
      {"nested",
       {step("g"), step("s1", "g"), step("s2", "g"), step("s3")},
       std::nullopt,
       "g(s1 s2) s3"},
      {"nested resume",
       {step("g"), step("s1", "g"), step("s2", "g"), step("s3")},
       "s1",
       "g*(s1* s2) s3",
       true},
      // A step listed before the last executed one but walked after it never ran.
      {"walk order, not list order", {step("g"), step("x"), step("c", "g")}, "c", "g*(c*) x", true},
      {"last step is a group", {step("g"), step("c", "g"), step("x")}, "g", "g*(c) x", true},
      {"child before parent",
       {step("s1", "g"), step("s3"), step("g"), step("s2", "g")},
       std::nullopt,
       "s3 g(s1 s2)"},
      {"empty parent id", {step("a", ""), step("b")}, std::nullopt, "a b"},
      {"orphan and self parent",
       {step("a"), step("o", "missing"), step("s", "s")},
       std::nullopt,
       "a"},
      {"cycle", {step("a"), step("x", "y"), step("y", "x")}, std::nullopt, "a"},
      {"duplicate top-level id", {step("a"), step("a")}, std::nullopt, "Step 'a' not found"},
      {"top-level step without id", {step("a"), step("")}, std::nullopt, "Step '' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree =
        Package::build_steps_tree(PackageStep::clone_list(c.steps), "task-1", last(c.last_step));
    // A failed build is compared by its display text; a built tree by its shape and the root's
    // skip flag.
    if (!tree) {
      EXPECT_EQ(tree.error().display(), c.expected);
      continue;
    }
    EXPECT_EQ(shape(*tree), c.expected);
    EXPECT_EQ(tree->skip, c.root_skip);
    // With these inputs the root has an empty id.
    EXPECT_EQ(tree->id(), "");
  }
}

// A step with no id whose parent is missing becomes the root's own step, so its title shows
// through step(). It does not appear among the children.
TEST(StepsTreeTest, StepWithoutIdUnderMissingParentTakesTheRootsPlace) {
  auto tree =
      Package::build_steps_tree({step("a"), step("", "missing", "ghost")}, "t", last(std::nullopt));
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(tree->step().title, "ghost");
  EXPECT_EQ(shape(*tree), "a");
}

// The lookup is called with the task id given to build_steps_tree, and a child node's step()
// equals the step that was passed in.
TEST(StepsTreeTest, LookupGetsTheTaskId) {
  std::string asked;
  const std::vector<PackageStep> steps{step("a")};
  auto tree = Package::build_steps_tree(PackageStep::clone_list(steps), "task-42",
                                        [&](const std::string& id) -> std::optional<std::string> {
                                          asked = id;
                                          return std::nullopt;
                                        });
  ASSERT_TRUE(tree);
  EXPECT_EQ(asked, "task-42");
  EXPECT_EQ(tree->children.at(0).step(), steps[0]);
}

// Each node prints as "id: title" with its skip flag and error mode. Children are bracketed and
// indented four more spaces per level, and the root prints with an empty id and title.
TEST(StepsTreeTest, TextForm) {
  auto tree =
      Package::build_steps_tree({step("s1", std::nullopt, "First"),
                                 step("g", std::nullopt, "Group"), step("s2", "g", "Second")},
                                "t", last(std::nullopt));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->to_string(),
            ":  (skip: false, err_mode: StopAsError) [\n"
            "    s1: First (skip: false, err_mode: StopAsError),\n"
            "    g: Group (skip: false, err_mode: StopAsError) [\n"
            "        s2: Second (skip: false, err_mode: StopAsError),\n"
            "    ],\n"
            "]");
}

// Each step n(i) names n(i-1) as its parent, so the chain is as deep as it is long.
TEST(StepsTreeTest, LongParentChainsAreBounded) {
  const auto chain = [](std::size_t levels) {
    std::vector<PackageStep> steps{step("n0")};
    for (std::size_t i = 1; i <= levels; ++i)
      steps.push_back(step("n" + std::to_string(i), "n" + std::to_string(i - 1)));
    return steps;
  };
  // A chain one level short of kMaxStepNesting builds.
  auto ok = Package::build_steps_tree(chain(kMaxStepNesting - 1), "t", last(std::nullopt));
  ASSERT_TRUE(ok) << ok.error().display();
  // A 100000-deep chain is refused, with a message naming n99 as the step under which the limit
  // was passed.
  auto deep = Package::build_steps_tree(chain(100000), "t", last(std::nullopt));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "Steps nested more than 100 levels deep under 'n99'");
}

}  // namespace
}  // namespace quarn::model::package
