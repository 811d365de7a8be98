/*
 * Reads and writes Package through one static field record, builds the step tree a run walks, and
 * composes the report of a failed run. build_steps_tree indexes the flat StepList by id and by
 * parent id. collect_step then moves nodes out of that index from the root down, so each id can be
 * taken only once. Afterwards mark_until, or mark_all when the last executed id is absent, flags
 * the steps an earlier run executed. Every node holds the shared StepList and reads its step out
 * by index when asked.
 */
#include "model/package/package.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/rules.h"

namespace quarn::model::package {

namespace {

const json::Record<Package>& package_record() {
  static const json::Record<Package> r(
      "Package", {
                     json::field("name", &Package::name),
                     json::field("packageVersionId", &Package::package_version_id),
                     json::field("steps", &Package::steps),
                     json::field("conditions", &Package::conditions),
                     json::field("timeout", &Package::timeout).defaulted(60),
                     json::field("version", &Package::version),
                 });
  return r;
}

// Prefixes every line with four spaces and keeps the newlines: "a\nb" becomes "    a\n    b". A
// text ending in "\n" also gets a last line of just four spaces, because start then equals the
// size and the loop runs once more.
void append_indented(std::string& out, const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    out += "    ";
    if (nl == std::string::npos) {
      out.append(text, start, std::string::npos);
      break;
    }
    out.append(text, start, nl - start + 1);
    start = nl + 1;
  }
}

}  // namespace

results::InstallResult failed_run_report(const std::string& task_id,
                                         const std::vector<results::TaskResult>& failed,
                                         bool pending_sync) {
  std::vector<std::string> errors;
  std::optional<std::string> failed_step;
  for (const auto& record : failed) {
    // Only ProgressEvent records contribute. The step id is overwritten each time, so the last
    // ProgressEvent decides it, even when its id is absent.
    if (const auto* progress = std::get_if<results::ProgressEvent>(&record.value())) {
      errors.push_back(progress->body);
      failed_step = progress->package_step_id;
    }
  }
  // Equal neighbours become one; equal texts apart from each other stay.
  errors.erase(std::unique(errors.begin(), errors.end()), errors.end());
  // Appended after the merge, so this line is never merged with an error body.
  errors.push_back(fmt::format("Failed to run task '{}'", task_id));
  return results::InstallResult::create(task_id, results::Outcome::errors(std::move(errors)),
                                        pending_sync)
      .with_failed_step_id(std::move(failed_step));
}

json::Read<Package> Package::json_read(json::Val v, const json::Ctx& c) {
  return package_record().read(v, c);
}
void Package::json_write(json::Writer& w) const { package_record().write(w, *this); }

PackageStep StepNode::step() const {
  // The root's sentinel index never points into the list; it reads as a default step with an empty
  // id.
  return index == kDefaultStep ? PackageStep::default_step() : steps[index];
}

std::string_view StepNode::id() const {
  return index == kDefaultStep ? std::string_view() : steps.id(index);
}

std::string StepNode::to_string() const {
  const PackageStep s = step();
  std::string out = fmt::format("{}: {} (skip: {}, err_mode: {})", s.id, s.title, skip,
                                error_mode_name(s.error_mode));
  if (children.empty()) return out;
  out += " [\n";
  for (const auto& child : children) {
    // Each child's whole text, its own nested lines included, is indented once more, so depth
    // shows as multiples of four spaces.
    append_indented(out, child.to_string());
    out += ",\n";
  }
  out += "]";
  return out;
}

core::Result<StepNode> Package::collect_step(std::string_view id, StepIndex& index,
                                             const ParentLists& parents, std::size_t depth) {
  auto it = index.find(id);
  if (it == index.end()) return core::fail("Step '" + std::string(id) + "' not found");
  // Moving the node out and erasing it makes an id that is reached a second time fail as not
  // found, rather than being placed in the tree twice.
  StepNode node = std::move(it->second);
  index.erase(it);
  auto kids = parents.find(id);
  // A step with no listed children is a leaf. The depth check only runs for nodes with children,
  // so a leaf at depth 100 is still accepted.
  if (kids == parents.end()) return node;
  // The tree, its text form and the runner's walk all recurse once per level: bound it.
  if (depth >= kMaxStepNesting) {
    return core::fail(
        fmt::format("Steps nested more than {} levels deep under '{}'", kMaxStepNesting, id));
  }
  node.children.reserve(kids->second.size());
  for (const std::string_view child_id : kids->second) {
    auto child = collect_step(child_id, index, parents, depth + 1);
    if (!child) return core::fail(std::move(child).error());
    node.children.push_back(std::move(*child));
  }
  return node;
}

core::Result<StepNode> Package::build_steps_tree(StepList steps, const std::string& task_id,
                                                 const LastStepLookup& last_step) {
  // The lookup runs once, before any building, even when the list is empty.
  const std::optional<std::string> last = last_step ? last_step(task_id) : std::nullopt;

  // The keys are views into the steps' buffer, which `steps` keeps alive here and every node
  // keeps alive afterwards.
  StepIndex index;
  ParentLists parents;
  index.reserve(steps.size() + 1);
  // The root is keyed by the empty id, which is also where steps without a parent id are listed,
  // so parentless steps become the root's children.
  index.emplace(std::string_view(), StepNode{steps, StepNode::kDefaultStep, {}, last.has_value()});

  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string_view id = steps.id(i);
    // operator[] creates a parent's list on first use; children are appended in list order, and
    // the tree keeps that order.
    parents[steps.parent_id(i).value_or(std::string_view())].push_back(id);
    // A later step with the same id replaces the earlier one in the index. Both still appear in
    // their parents' lists, so the second visit fails as not found. A step with an empty id
    // replaces the root's entry in the same way.
    index.insert_or_assign(id, StepNode{steps, static_cast<std::uint32_t>(i), {}, false});
  }
  auto tree = collect_step(std::string_view(), index, parents);
  // On failure, or without a last executed step, the tree is returned unmarked.
  if (!tree || !last) return tree;
  // The marks follow the walk's own order (depth first, children in list order): every step the
  // walk reaches before the last executed one ran before it, and nothing after it did.
  if (!mark_until(*tree, *last)) mark_all(*tree);
  tree->skip = true;
  return tree;
}

bool Package::mark_until(StepNode& node, std::string_view last_id) {
  for (auto& child : node.children) {
    child.skip = true;
    // The match is tested after marking, so the last executed step is itself skipped. A node's
    // descendants are searched right after the node, in depth-first order.
    if (child.id() == last_id) return true;
    if (mark_until(child, last_id)) return true;
  }
  return false;
}

void Package::mark_all(StepNode& node) {
  for (auto& child : node.children) {
    child.skip = true;
    mark_all(child);
  }
}

bool Package::contains_step(const StepNode& node, std::string_view id) {
  for (const auto& child : node.children) {
    // The starting node's own id is not compared, only those of its descendants, depth first.
    if (child.id() == id || contains_step(child, id)) return true;
  }
  return false;
}

}  // namespace quarn::model::package
